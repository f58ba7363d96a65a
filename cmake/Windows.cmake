# The Windows build (cross-built with cmake/mingw-w64.cmake, tests run under Wine).
# For now it holds the platform layer's win32 forms that exist (main loop, events, processes,
# process list, debug output, event log, TCP client, HTTPS on WinHTTP, the stored login, the
# private temporary directory, the single-instance mutex), the process utilities, and the parts
# that make no OS calls: the wire format, the text codec, the profile allow-list, the profile
# editor and the client's country list and timer text. The pipe transport, the programs and the
# installer follow.
set(TARNWICK_BUILD_CLIENT OFF)

if(CMAKE_CROSSCOMPILING AND TARNWICK_BUILD_TESTS AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  message(FATAL_ERROR "The Windows tests run under Wine, which is not installed "
    "(scripts/install-deps.sh installs it); or configure with -DTARNWICK_BUILD_TESTS=OFF.")
endif()
if(CMAKE_CROSSCOMPILING)
  # Every Windows program built here runs under Wine in a prefix of this build tree, headless,
  # without the Mono and Gecko installers a fresh prefix would otherwise ask for.
  set(TARNWICK_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  set(TARNWICK_WINE_ENV
    WINEPREFIX=${TARNWICK_WINEPREFIX} WINEDEBUG=-all "WINEDLLOVERRIDES=mscoree,mshtml=")
  find_program(TARNWICK_WINESERVER NAMES wineserver PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
  set(CMAKE_CROSSCOMPILING_EMULATOR
    env -u DISPLAY -u WAYLAND_DISPLAY ${TARNWICK_WINE_ENV} ${CMAKE_CROSSCOMPILING_EMULATOR})
endif()

add_subdirectory(platform)
add_subdirectory(utils)
add_subdirectory(protocol)
add_subdirectory(pipes)
add_subdirectory(service)
add_subdirectory(client/engine)
add_subdirectory(client/app)
# The client's windows in Win32 and tarnwickvpn.exe, with what lies beside it.
enable_language(RC)
add_subdirectory(resources/win32)
add_subdirectory(client/win32)
# TarnwickSetup.exe with both programs and what lies beside the client.
add_subdirectory(installer)
if(TARNWICK_BUILD_BENCH)
  add_subdirectory(bench)
endif()

if(TARNWICK_BUILD_TESTS)
  enable_testing()
  # GoogleTest from Debian's sources, built for the target like the rest.
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  add_subdirectory(tests)
  # The benchmarks that run under Wine (they use the tests' harnesses).
  if(TARNWICK_BUILD_BENCH)
    add_subdirectory(bench/relay)
  endif()
  if(CMAKE_CROSSCOMPILING)
    # The prefix is made by the first program CTest runs (listing the tests); its wineserver,
    # with every Wine process it serves, is ended after the last test, also when only some
    # tests were selected.
    # `-k` fails when the server has already gone by itself; `-w` then waits until it has.
    # Two Wine programs started at once while no wineserver runs can race to start one, and
    # the loser fails before it prints anything; so one persistent server (after the one the
    # test listing left has gone) serves every test. It keeps no descriptor of CTest's, which
    # would otherwise wait for it to close them.
    # Without a display Wine has no window driver, and its desktop process fails once for the
    # whole session; its null driver keeps windows (the client's, a test's) without showing them.
    # Set before the persistent server's session starts.
    set(wine_headless
      "${TARNWICK_WINE} reg add 'HKCU\\Software\\Wine\\Drivers' /v Graphics /d null /f; ${TARNWICK_WINESERVER} -w;")
    # Wine's desktop process is started by the first program that needs a desktop, with that
    # program's standard error, and ends only a second after the desktop's last other user: so
    # it is started here, and kept for the session by desktop_keeper, never by a test whose
    # output pipe CTest would then wait on while other tests use the desktop.
    add_test(NAME wine_prefix_start COMMAND env ${TARNWICK_WINE_ENV} sh -c
      "(${TARNWICK_WINESERVER} -k; ${TARNWICK_WINESERVER} -w; mkdir -p ${TARNWICK_WINEPREFIX}; ${wine_headless} ${TARNWICK_WINESERVER} -p && ${TARNWICK_WINE} cmd /c exit && ${TARNWICK_WINE} $<TARGET_FILE:desktop_keeper>) </dev/null >/dev/null 2>&1")
    set_tests_properties(wine_prefix_start PROPERTIES FIXTURES_SETUP wine_prefix)
    add_test(NAME wine_prefix_end COMMAND env ${TARNWICK_WINE_ENV} sh -c
      "${TARNWICK_WINESERVER} -k 2>/dev/null; exec ${TARNWICK_WINESERVER} -w")
    set_tests_properties(wine_prefix_end PROPERTIES FIXTURES_CLEANUP wine_prefix)
    # What a Wine prefix has once, like a Windows machine: the service's pipe name, the
    # svTarnwick registration, the openvpn.exe processes, and the client's mutex, window class
    # and stored login. Every test that uses one of them holds RESOURCE_LOCK wine_machine, so
    # no two of them meet.
  endif()
endif()

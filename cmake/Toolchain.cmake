# Compiler settings shared by every target.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

add_compile_options(-Wall -Wextra)

if(TARNWICK_SANITIZE)
  string(REPLACE ";" "," _sanitizers "${TARNWICK_SANITIZE}")
  add_compile_options(-fsanitize=${_sanitizers} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${_sanitizers})
endif()

# Adds a GoogleTest executable and registers its tests with CTest.
#   tarnwick_test(NAME name SOURCES ... LIBS ... LABELS ... [TIMEOUT s] [ENV ...]
#                 [PROPERTIES prop value ...])
# Tests that run OpenVPN with its management port or make tun devices add
#   PROPERTIES RESOURCE_LOCK tunnel
# so that CTest never runs two of them at once.
include(GoogleTest)
function(tarnwick_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ENV;PROPERTIES" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(CMAKE_CROSSCOMPILING)
    # Under Wine. The guard below would count Wine's own server and service processes, which
    # outlive each program to serve the next one; the wine_prefix fixture ends them instead.
    # The tests are listed when CTest starts rather than at build time, so building never
    # boots Wine.
    gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 120 DISCOVERY_MODE PRE_TEST
      TEST_LIST ${T_NAME}_TESTS)
    list(APPEND T_PROPERTIES FIXTURES_REQUIRED wine_prefix)
  else()
    # Every test program runs under the guard that ends whatever it leaves running, also when
    # it crashes or CTest kills it on a time-out; a wrapper already set (keyring session) runs
    # inside.
    get_target_property(wrapper ${T_NAME} CROSSCOMPILING_EMULATOR)
    if(NOT wrapper)
      set(wrapper "")
    endif()
    set_property(TARGET ${T_NAME} PROPERTY CROSSCOMPILING_EMULATOR
      ${PROJECT_SOURCE_DIR}/tests/support/guarded_run.sh ${wrapper})
    gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 TEST_LIST ${T_NAME}_TESTS)
  endif()
  # gtest_discover_tests flattens list values (two labels become a label and a stray word)
  # and drops empty ones, so the properties are set by a script of our own that CTest runs
  # after the discovered test list.
  set(props "TIMEOUT ${T_TIMEOUT} LABELS [==[${T_LABELS}]==] ENVIRONMENT [==[${T_ENV}]==]")
  while(T_PROPERTIES)
    list(POP_FRONT T_PROPERTIES prop value)
    string(APPEND props " ${prop} [==[${value}]==]")
  endwhile()
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_properties.cmake)
  file(WRITE ${script} "if(DEFINED ${T_NAME}_TESTS AND ${T_NAME}_TESTS)
  set_tests_properties(\${${T_NAME}_TESTS} PROPERTIES ${props})
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# Installation: both programs, the openvpn link, the pictures, icons, flags and flags.dat lie
# side by side in one directory; beside it a systemd unit for the service, a desktop entry for
# the client and a command link. `cpack -G DEB` in the build directory makes a .deb of it
# (configure with -DCMAKE_INSTALL_PREFIX=/usr for a package).
set(TARNWICK_INSTALL_DIR "lib/tarnwick" CACHE STRING
    "Directory, below the prefix, that holds the programs and what lies beside them")
set(TARNWICK_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Directory, below the prefix, for the service's systemd unit")
set(TARNWICK_OPENVPN "/usr/sbin/openvpn" CACHE FILEPATH
    "The system's OpenVPN, which the installed openvpn link points to")
if(IS_ABSOLUTE "${TARNWICK_INSTALL_DIR}")
  message(FATAL_ERROR "TARNWICK_INSTALL_DIR must be relative to the prefix")
endif()
# Where the programs end up on the target machine; a .deb uses the same prefix.
set(TARNWICK_INSTALL_FULL_DIR "${CMAKE_INSTALL_PREFIX}/${TARNWICK_INSTALL_DIR}")

install(TARGETS tarnwicksvc RUNTIME DESTINATION ${TARNWICK_INSTALL_DIR})
# The service's OpenVPN plugin lies beside it, where the service looks for it.
install(TARGETS tarnwick-up LIBRARY DESTINATION ${TARNWICK_INSTALL_DIR})
if(TARNWICK_BUILD_CLIENT)
  install(TARGETS tarnwickvpn RUNTIME DESTINATION ${TARNWICK_INSTALL_DIR})
endif()

# What the build lays beside the programs; gathered at install time, so every picture and
# flag the resources make goes along.
install(DIRECTORY ${CMAKE_BINARY_DIR}/bin/ DESTINATION ${TARNWICK_INSTALL_DIR}
  FILES_MATCHING
  PATTERN "*.png" PATTERN "*.PNG" PATTERN "*.ico" PATTERN "*.gif" PATTERN "flags.dat")

# The service starts "openvpn" from its own directory: a link to the system's OpenVPN.
install(CODE "
  set(dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${TARNWICK_INSTALL_DIR}\")
  file(MAKE_DIRECTORY \"\${dir}\")
  file(REMOVE \"\${dir}/openvpn\")
  file(CREATE_LINK \"${TARNWICK_OPENVPN}\" \"\${dir}/openvpn\" SYMBOLIC)
  message(STATUS \"Installing: \${dir}/openvpn -> ${TARNWICK_OPENVPN}\")
")

# The unit's one template, shared with the service's /install (service/CMakeLists.txt).
set(TARNWICK_EXEC_START "\"${TARNWICK_INSTALL_FULL_DIR}/tarnwicksvc\"")
configure_file(${CMAKE_CURRENT_LIST_DIR}/install/svTarnwick.service.in
               ${CMAKE_BINARY_DIR}/install/svTarnwick.service @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/install/tarnwick-lockdown.service.in
               ${CMAKE_BINARY_DIR}/install/tarnwick-lockdown.service @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/install/tarnwickvpn.desktop.in
               ${CMAKE_BINARY_DIR}/install/tarnwickvpn.desktop @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/install/svTarnwick.service
              ${CMAKE_BINARY_DIR}/install/tarnwick-lockdown.service
        DESTINATION ${TARNWICK_SYSTEMD_UNIT_DIR})
if(TARNWICK_BUILD_CLIENT)
  install(FILES ${CMAKE_BINARY_DIR}/install/tarnwickvpn.desktop DESTINATION share/applications)
  install(CODE "
    set(bindir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
    file(MAKE_DIRECTORY \"\${bindir}\")
    file(REMOVE \"\${bindir}/tarnwickvpn\")
    file(CREATE_LINK \"${TARNWICK_INSTALL_FULL_DIR}/tarnwickvpn\" \"\${bindir}/tarnwickvpn\" SYMBOLIC)
  ")
endif()

# Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnwick-vpn)
set(CPACK_PACKAGE_VENDOR "Tarnwick")
set(CPACK_PACKAGE_CONTACT "Tarnwick VPN maintainers <maintainers@tarnwick.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop VPN client with a root service that runs OpenVPN")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "openvpn")
# The maintainer scripts enable the unit as Debian's packages do (deb-systemd-helper, or a
# plain link where it is missing) and start it only where systemd runs.
set(TARNWICK_UNIT_FILE "${CMAKE_INSTALL_PREFIX}/${TARNWICK_SYSTEMD_UNIT_DIR}/svTarnwick.service")
set(TARNWICK_LOCKDOWN_UNIT_FILE
    "${CMAKE_INSTALL_PREFIX}/${TARNWICK_SYSTEMD_UNIT_DIR}/tarnwick-lockdown.service")
foreach(script postinst prerm postrm)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/install/${script}.in ${CMAKE_BINARY_DIR}/install/${script}
                 @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                 GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/install/${script})
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The programs go stripped; their debug symbols go into tarnwick-vpn-dbgsym (a .ddeb), found by
# build id under /usr/lib/debug as Debian's own -dbgsym packages are.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
include(CPack)

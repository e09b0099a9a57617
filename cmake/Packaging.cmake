# Install rules and packages: a Debian package for the Linux program, with its service unit and
# manual page, and a zip for the Windows program.
include(GNUInstallDirs)

set(CPACK_PACKAGE_NAME ${PROXY_PROGRAM})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "socks5-proxy")
set(CPACK_PACKAGE_CONTACT "socks5-proxy maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "SOCKS5 proxy for TCP on 127.0.0.1:${PROXY_PORT}")
set(CPACK_STRIP_FILES TRUE)
# Only what this file installs goes into a package, whatever else the tree installs.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};proxy;/")

if(WIN32)
  install(TARGETS ${PROXY_PROGRAM} RUNTIME DESTINATION . COMPONENT proxy)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME ${PROXY_PROGRAM}_${PROJECT_VERSION}_win64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  set(packaging ${CMAKE_CURRENT_SOURCE_DIR}/packaging)
  install(TARGETS ${PROXY_PROGRAM} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT proxy)

  set(manpage ${CMAKE_CURRENT_BINARY_DIR}/${PROXY_PROGRAM}.8.gz)
  add_custom_command(OUTPUT ${manpage}
    COMMAND gzip -9 -n -c ${packaging}/${PROXY_PROGRAM}.8 > ${manpage}
    DEPENDS ${packaging}/${PROXY_PROGRAM}.8 VERBATIM)
  add_custom_target(manpage ALL DEPENDS ${manpage})
  install(FILES ${manpage} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT proxy)

  # Written at install time: ExecStart must name the prefix the program is installed under,
  # which for a package is the packaging prefix, not the one configured here.
  install(CODE "
    set(PROXY_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    set(unit \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/${PROXY_PROGRAM}.service\")
    message(STATUS \"Installing: \${unit}\")
    configure_file(\"${packaging}/${PROXY_PROGRAM}.service.in\" \"\${unit}\" @ONLY)
  " COMPONENT proxy)

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "A SOCKS version 5 proxy (RFC 1928) for CONNECT requests to IPv4 addresses and host\n"
    "names, without authentication, on a fixed loopback endpoint. The package ships a\n"
    "hardened systemd unit, installed but not enabled.")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${packaging}/debian/postinst ${packaging}/debian/prerm ${packaging}/debian/postrm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
endif()

include(CPack)

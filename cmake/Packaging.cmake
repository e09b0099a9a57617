# Install rules and the Windows zip. The Linux program's install rules (program, manual page,
# service unit) serve `cmake --install` and the Debian package, which debian/ builds with
# debhelper; the Windows program, its licence and a README for Windows users go into a zip that
# CPack makes.
include(GNUInstallDirs)

if(WIN32)
  install(TARGETS ${PROXY_PROGRAM} RUNTIME DESTINATION . COMPONENT proxy)
  # Plain text with CR LF, as every Windows editor shows it.
  set(windows_texts ${CMAKE_CURRENT_BINARY_DIR}/windows-texts)
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/LICENSE ${windows_texts}/LICENSE.txt
    @ONLY NEWLINE_STYLE CRLF)
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/packaging/${PROXY_PROGRAM}.txt.in
    ${windows_texts}/README.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${windows_texts}/LICENSE.txt ${windows_texts}/README.txt DESTINATION .
    COMPONENT proxy)

  set(CPACK_PACKAGE_NAME ${PROXY_PROGRAM})
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_VENDOR "the socks5-proxy authors")
  set(CPACK_STRIP_FILES TRUE)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME ${PROXY_PROGRAM}_${PROJECT_VERSION}_win64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  # The same zip, byte for byte, from every build of one commit. The entries go in the order of
  # their names: for a component CPack lists the files it installed sorted, where a plain archive
  # takes the staging folder in whatever order the file system gives (tmpfs and ext4 differ). They
  # are dated SOURCE_DATE_EPOCH, or else the release's date in debian/changelog (that script).
  # The one component also keeps out whatever else the tree installs.
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL proxy)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_SOURCE_DIR}/cmake/CPackSourceDate.cmake)
  set(CPACK_PROXY_CHANGELOG ${CMAKE_CURRENT_SOURCE_DIR}/debian/changelog)
  include(CPack)
else()
  set(packaging ${CMAKE_CURRENT_SOURCE_DIR}/packaging)
  install(TARGETS ${PROXY_PROGRAM} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT proxy)

  set(manpage ${CMAKE_CURRENT_BINARY_DIR}/${PROXY_PROGRAM}.8.gz)
  add_custom_command(OUTPUT ${manpage}
    COMMAND gzip -9 -n -c ${packaging}/${PROXY_PROGRAM}.8 > ${manpage}
    DEPENDS ${packaging}/${PROXY_PROGRAM}.8 VERBATIM)
  add_custom_target(manpage ALL DEPENDS ${manpage})
  install(FILES ${manpage} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT proxy)

  # Relative to the install prefix unless absolute: Debian 12 keeps units in /lib/systemd/system,
  # where debhelper looks for them.
  set(PROXY_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING "Where the service unit goes")
  if(IS_ABSOLUTE "${PROXY_SYSTEMD_UNIT_DIR}")
    set(unit_dir "${PROXY_SYSTEMD_UNIT_DIR}")
  else()
    set(unit_dir "\${CMAKE_INSTALL_PREFIX}/${PROXY_SYSTEMD_UNIT_DIR}")
  endif()
  # Written at install time: ExecStart must name the prefix the program is installed under,
  # which for a package is the packaging prefix, not the one configured here.
  install(CODE "
    set(PROXY_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    set(unit \"\$ENV{DESTDIR}${unit_dir}/${PROXY_PROGRAM}.service\")
    message(STATUS \"Installing: \${unit}\")
    configure_file(\"${packaging}/${PROXY_PROGRAM}.service.in\" \"\${unit}\" @ONLY)
  " COMPONENT proxy)
endif()

# The Debian package of the program: `cpack -G DEB` in the build directory (or the
# target "package") writes restdesk_<version>_<arch>.deb with the Runtime component
# (program and data in /usr/lib/restdesk, /usr/bin/restdesk) and the Debian one: desktop
# entry and icon, systemd unit, manual page, copyright and changelog. The Debian files
# are left out of a plain `cmake --install`, whose prefix they do not fit.
if(NOT TARGET restdesk)
  return()
endif()

set(RESTDESK_PACKAGING_DIR ${CMAKE_BINARY_DIR}/packaging)
# Compressed at configure time, without name or time in the gzip header; configure_file
# makes an edited source reconfigure.
foreach(file restdesk.1 changelog)
  set(source ${CMAKE_SOURCE_DIR}/packaging/${file})
  if(NOT EXISTS ${source})
    set(source ${source}.in)
  endif()
  configure_file(${source} ${RESTDESK_PACKAGING_DIR}/${file} @ONLY)
  execute_process(COMMAND gzip -9nf ${RESTDESK_PACKAGING_DIR}/${file} COMMAND_ERROR_IS_FATAL ANY)
endforeach()

install(FILES ${RESTDESK_PACKAGING_DIR}/restdesk.1.gz DESTINATION share/man/man1
  COMPONENT Debian EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/restdesk.desktop DESTINATION share/applications
  COMPONENT Debian EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_SOURCE_DIR}/data/img/logo.png
  DESTINATION share/icons/hicolor/64x64/apps RENAME restdesk.png
  COMPONENT Debian EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/restdesk.service DESTINATION lib/systemd/system
  COMPONENT Debian EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${RESTDESK_PACKAGING_DIR}/changelog.gz
  DESTINATION share/doc/restdesk COMPONENT Debian EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME restdesk)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "restdesk maintainers")
set(CPACK_PACKAGE_CONTACT "restdesk maintainers <maintainers@users.noreply.c-seed-2afdd83e.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small web application server with a control window")
set(CPACK_PACKAGE_DESCRIPTION [[
restdesk serves web pages and server methods over HTTP/1.1. Browsers and
other clients call the methods by URL and get JSON replies inside sessions.
A control window starts and stops the server; the systemd unit
restdesk.service runs it without a window as a service.]])
set(CPACK_INSTALL_CMAKE_PROJECTS
  "${CMAKE_BINARY_DIR};restdesk;Runtime;/"
  "${CMAKE_BINARY_DIR};restdesk;Debian;/")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION httpd)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# "Open Browser" goes through xdg-open.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS xdg-utils)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/postinst
  ${CMAKE_SOURCE_DIR}/packaging/prerm
  ${CMAKE_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# The Debian packages of the program: `cpack -G DEB` in the build directory (or the target
# "package") writes restdesk_<version>_<arch>.deb, the server without the window toolkit
# (the Runtime component: program and data in /usr/lib/restdesk, /usr/bin/restdesk; and
# the Debian one: systemd unit, configuration file, log rotation, manual page, copyright
# and changelog), and restdesk-gui_<version>_<arch>.deb, the control window (the Window
# component: its program, desktop entry and icon). The Debian files are left out of a
# plain `cmake --install`, whose prefix they do not fit.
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
  COMPONENT Window EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_SOURCE_DIR}/data/img/logo.png
  DESTINATION share/icons/hicolor/64x64/apps RENAME restdesk.png
  COMPONENT Window EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${RESTDESK_PACKAGING_DIR}/changelog.gz
  DESTINATION share/doc/restdesk-gui COMPONENT Window EXCLUDE_FROM_ALL)
# Under /etc: the configuration and the log rotation, conffiles of the package.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/restdesk.conf DESTINATION /etc/restdesk
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  COMPONENT Debian EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/restdesk.logrotate DESTINATION /etc/logrotate.d
  RENAME restdesk PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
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
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};restdesk;ALL;/")
set(CPACK_COMPONENTS_ALL Runtime Debian Window)
set(CPACK_DEB_COMPONENT_INSTALL ON)
# Two packages: the server's (Runtime and Debian) and the window's.
set(CPACK_COMPONENT_RUNTIME_GROUP server)
set(CPACK_COMPONENT_DEBIAN_GROUP server)
set(CPACK_COMPONENT_WINDOW_GROUP gui)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME restdesk)
set(CPACK_DEBIAN_GUI_PACKAGE_NAME restdesk-gui)
set(CPACK_DEBIAN_SERVER_DESCRIPTION [[small web application server
restdesk serves web pages and server methods over HTTP/1.1. Browsers and
other clients call the methods by URL and get JSON replies inside sessions.
The systemd unit restdesk.service runs it as a service, configured in
/etc/restdesk/restdesk.conf. This package needs no window toolkit; the
control window is in restdesk-gui.]])
set(CPACK_DEBIAN_GUI_DESCRIPTION [[control window of the restdesk web application server
A window that starts and stops the restdesk web server on a port and opens
the default browser on it. The server itself is in the package restdesk.]])
set(CPACK_DEBIAN_GUI_PACKAGE_DEPENDS "restdesk (= ${PROJECT_VERSION})")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION httpd)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The access log's rotation.
set(CPACK_DEBIAN_SERVER_PACKAGE_SUGGESTS logrotate)
# "Open Browser" goes through xdg-open.
set(CPACK_DEBIAN_GUI_PACKAGE_RECOMMENDS xdg-utils)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/conffiles
  ${CMAKE_SOURCE_DIR}/packaging/postinst
  ${CMAKE_SOURCE_DIR}/packaging/prerm
  ${CMAKE_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# The library as a CMake package: headers, the core library, the shared browser data and
# restdeskConfig.cmake, so another project writes
#   find_package(restdesk CONFIG REQUIRED)
#   target_link_libraries(app PRIVATE restdesk::core)
# All of it is the Development component; the program and its data are Runtime.
include(CMakePackageConfigHelpers)

set(RESTDESK_INSTALL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/restdesk)
set(RESTDESK_INSTALL_DATA_DIR ${CMAKE_INSTALL_DATADIR}/restdesk/data)

install(TARGETS restdesk_core EXPORT restdeskTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
foreach(folder hosting web server proxy runner)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/${folder}/
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/restdesk/${folder}
    COMPONENT Development
    FILES_MATCHING PATTERN "*.h")
endforeach()
install(DIRECTORY ${CMAKE_SOURCE_DIR}/data/ DESTINATION ${RESTDESK_INSTALL_DATA_DIR}
  COMPONENT Development)
if(RESTDESK_DOCS_UI_FILES)
  install(FILES ${RESTDESK_DOCS_UI_FILES} DESTINATION ${RESTDESK_INSTALL_DATA_DIR}/docs
    COMPONENT Development)
endif()
install(EXPORT restdeskTargets NAMESPACE restdesk:: DESTINATION ${RESTDESK_INSTALL_CMAKE_DIR}
  COMPONENT Development)

configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/restdeskConfig.cmake.in
  ${CMAKE_BINARY_DIR}/restdeskConfig.cmake
  INSTALL_DESTINATION ${RESTDESK_INSTALL_CMAKE_DIR}
  PATH_VARS RESTDESK_INSTALL_DATA_DIR)
# Before 1.0 a minor version may change the interface.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/restdeskConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${CMAKE_BINARY_DIR}/restdeskConfig.cmake
  ${CMAKE_BINARY_DIR}/restdeskConfigVersion.cmake
  ${CMAKE_SOURCE_DIR}/cmake/RestdeskProxy.cmake
  DESTINATION ${RESTDESK_INSTALL_CMAKE_DIR} COMPONENT Development)

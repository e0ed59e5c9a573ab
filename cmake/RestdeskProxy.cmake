# Browser files generated from a program's own server metadata (js/serverfunctions.js and
# its companions), written by the program itself with --write-proxy.
#
# restdesk_generate_proxy(TARGET)
#   After TARGET links, runs it to write the files beside its executable, so they are
#   always newer than it and the program never finds them stale.
#
# restdesk_install_proxy(TARGET DESTINATION DIR [COMPONENT NAME])
#   Installs those files into DIR. Call it after TARGET's own install() rule: the files
#   are then stamped after the executable is installed (and stripped), so an installed
#   program never tries to rewrite them inside its install directory.

function(restdesk_generate_proxy target)
  set(files_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}-browser-files)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${files_dir}
    COMMAND $<TARGET_FILE:${target}> --write-proxy ${files_dir}
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${files_dir} $<TARGET_FILE_DIR:${target}>
    COMMENT "Writing the browser files of ${target}"
    VERBATIM)
  set_property(TARGET ${target} PROPERTY RESTDESK_BROWSER_FILES_DIR ${files_dir})
endfunction()

function(restdesk_install_proxy target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DESTINATION;COMPONENT" "")
  if(NOT arg_DESTINATION)
    message(FATAL_ERROR "restdesk_install_proxy(${target}): DESTINATION is required")
  endif()
  get_property(files_dir TARGET ${target} PROPERTY RESTDESK_BROWSER_FILES_DIR)
  if(NOT files_dir)
    message(FATAL_ERROR "restdesk_install_proxy(${target}): call restdesk_generate_proxy(${target}) first")
  endif()
  set(component)
  if(arg_COMPONENT)
    set(component COMPONENT ${arg_COMPONENT})
  endif()
  install(DIRECTORY ${files_dir}/ DESTINATION ${arg_DESTINATION} ${component})
  install(CODE "
    set(destination \"${arg_DESTINATION}\")
    if(NOT IS_ABSOLUTE \"\${destination}\")
      set(destination \"\${CMAKE_INSTALL_PREFIX}/\${destination}\")
    endif()
    file(GLOB_RECURSE generated RELATIVE \"${files_dir}\" \"${files_dir}/*\")
    foreach(file IN LISTS generated)
      file(TOUCH_NOCREATE \"\$ENV{DESTDIR}\${destination}/\${file}\")
    endforeach()
  " ${component})
endfunction()

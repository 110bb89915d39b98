# Files that belong in the system's own folders (/etc, /lib/systemd/system)
# when installed under /usr, as the Debian packages do, and under the prefix
# otherwise, so that `cmake --install build --prefix DIR` writes nothing
# outside DIR. The prefix is the install step's (cpack's /usr, or --prefix),
# not the configured one, so it is looked at when installing.
#
#   lockgate_install_system_files(<folder> COMPONENT <c> FILES <file>... [RENAME <name>])
#
# <folder> is relative: etc/lockgate is /etc/lockgate under /usr and
# DIR/etc/lockgate under DIR.
function(lockgate_install_system_files folder)
  cmake_parse_arguments(arg "" "COMPONENT;RENAME" "FILES" ${ARGN})
  set(files "")
  foreach(file IN LISTS arg_FILES)
    if(NOT IS_ABSOLUTE "${file}")
      set(file "${CMAKE_CURRENT_SOURCE_DIR}/${file}")
    endif()
    string(APPEND files " \"${file}\"")
  endforeach()
  set(rename "")
  if(arg_RENAME)
    set(rename "RENAME \"${arg_RENAME}\"")
  endif()
  # file(INSTALL) puts $DESTDIR in front of the destination itself.
  install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(lockgate_destination \"/${folder}\")
    else()
      set(lockgate_destination \"\${CMAKE_INSTALL_PREFIX}/${folder}\")
    endif()
    file(INSTALL DESTINATION \"\${lockgate_destination}\" TYPE FILE ${rename} FILES ${files})"
    COMPONENT ${arg_COMPONENT})
endfunction()

# Read by cpack before it makes the packages, once the tree is built.
#
# libvexacard1 gets its dependencies from dpkg-shlibdeps run here, on the
# built library, rather than by CPack's own scan: a package in which that
# scan finds a shared library gets maintainer scripts that call ldconfig,
# where Debian wants the ldconfig trigger that the package has.
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_LOCKGATE_VEXACARD_LIBRARY)
  set(work "${CPACK_LOCKGATE_SHLIBDEPS_DIR}")
  file(REMOVE_RECURSE "${work}")
  file(MAKE_DIRECTORY "${work}/debian")
  file(WRITE "${work}/debian/control" "Source: lockgate\n\nPackage: libvexacard1\nArchitecture: any\n")
  execute_process(COMMAND dpkg-shlibdeps -O "${CPACK_LOCKGATE_VEXACARD_LIBRARY}"
                  WORKING_DIRECTORY "${work}" OUTPUT_VARIABLE substvars ERROR_VARIABLE problem
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT substvars MATCHES "shlibs:Depends=([^\n]*)")
    message(FATAL_ERROR "dpkg-shlibdeps on ${CPACK_LOCKGATE_VEXACARD_LIBRARY}: ${problem}")
  endif()
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
endif()

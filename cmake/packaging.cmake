# The Debian packages, made with CPack from the built tree, one package per
# install component, as Debian splits a server and its library:
#   cpack -G DEB --config build/CPackConfig.cmake    (or: cd build && cpack -G DEB)
#
#   lockgate         (server)      the server without a window, lockgate-send,
#                                  encodersim, the systemd unit, the initial
#                                  password, the example settings and requests,
#                                  and the maintainer scripts that make the
#                                  system user and the record store; no Qt
#   lockgate-gui     (gui)         lockgate-gui, the server behind its window,
#                                  and encoderdemo
#   libvexacard1     (library)     libvexacard.so.1
#   libvexacard-dev  (development) vexacard.h, vexacard.pc, the .so link

set(LOCKGATE_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(LOCKGATE_DEBIAN_DIR ${LOCKGATE_PACKAGING_DIR}/debian)

set(LOCKGATE_PACKAGE_server lockgate)
set(LOCKGATE_PACKAGE_gui lockgate-gui)
set(LOCKGATE_PACKAGE_library libvexacard1)
set(LOCKGATE_PACKAGE_development libvexacard-dev)
set(LOCKGATE_COMPONENTS server library development)
if(LOCKGATE_WITH_GUI)
  list(APPEND LOCKGATE_COMPONENTS gui)
endif()

lockgate_install_system_files(lib/systemd/system COMPONENT server FILES ${LOCKGATE_PACKAGING_DIR}/lockgate.service)
lockgate_install_system_files(etc/default COMPONENT server RENAME lockgate
                              FILES ${LOCKGATE_PACKAGING_DIR}/lockgate.default)
# The file postinst copies into a new home, and the same for reading, with
# the request files that lockgate-send sends to try a PMS link.
install(FILES ${LOCKGATE_PACKAGING_DIR}/Option.ini DESTINATION ${CMAKE_INSTALL_DATADIR}/lockgate COMPONENT server)
install(FILES ${LOCKGATE_PACKAGING_DIR}/Option.ini ${PROJECT_SOURCE_DIR}/examples/issue-card.xml
              ${PROJECT_SOURCE_DIR}/examples/read-card.xml ${PROJECT_SOURCE_DIR}/examples/erase-card.xml
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT server)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT server)

# Every package's copyright and changelog, in its own documentation folder.
# A native package's changelog is compressed as Debian wants it (no name, no
# time).
set(LOCKGATE_CHANGELOG_GZ ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${LOCKGATE_CHANGELOG_GZ}
                   COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
                   COMMAND gzip -9n -c ${LOCKGATE_DEBIAN_DIR}/changelog > ${LOCKGATE_CHANGELOG_GZ}
                   DEPENDS ${LOCKGATE_DEBIAN_DIR}/changelog VERBATIM)
add_custom_target(lockgate_changelog ALL DEPENDS ${LOCKGATE_CHANGELOG_GZ})
foreach(component IN LISTS LOCKGATE_COMPONENTS)
  install(FILES ${LOCKGATE_DEBIAN_DIR}/copyright ${LOCKGATE_CHANGELOG_GZ}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${LOCKGATE_PACKAGE_${component}} COMPONENT ${component})
endforeach()

# Man pages, made by help2man from each program's --help and --version and a
# few sections of its own (packaging/man/<program>.h2m), so that a page never
# says other than the program. The date is the changelog's, for a page that
# does not change from build to build.
find_program(LOCKGATE_HELP2MAN help2man REQUIRED)
file(STRINGS ${LOCKGATE_DEBIAN_DIR}/changelog LOCKGATE_CHANGELOG_DATE REGEX "^ -- " LIMIT_COUNT 1)
string(REGEX REPLACE "^ -- [^>]*>  " "" LOCKGATE_CHANGELOG_DATE "${LOCKGATE_CHANGELOG_DATE}")
execute_process(COMMAND date -d "${LOCKGATE_CHANGELOG_DATE}" +%s OUTPUT_VARIABLE LOCKGATE_SOURCE_DATE_EPOCH
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(LOCKGATE_MAN_DIR ${PROJECT_BINARY_DIR}/man)
set(LOCKGATE_MAN_PAGES "")
function(lockgate_man_page program component)
  set(page ${LOCKGATE_MAN_DIR}/${program}.1)
  set(include ${LOCKGATE_PACKAGING_DIR}/man/${program}.h2m)
  add_custom_command(OUTPUT ${page}.gz
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${LOCKGATE_MAN_DIR}
                     COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${LOCKGATE_SOURCE_DATE_EPOCH} LC_ALL=C.UTF-8
                             DISPLAY= WAYLAND_DISPLAY= ${LOCKGATE_HELP2MAN} --no-info --section=1
                             --include=${include} --output=${page} $<TARGET_FILE:${program}>
                     COMMAND gzip -9nf ${page}
                     DEPENDS ${program} ${include} VERBATIM)
  set(LOCKGATE_MAN_PAGES ${LOCKGATE_MAN_PAGES} ${page}.gz PARENT_SCOPE)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endfunction()
lockgate_man_page(lockgate server)
lockgate_man_page(lockgate-send server)
lockgate_man_page(encodersim server)
if(LOCKGATE_WITH_GUI)
  lockgate_man_page(lockgate-gui gui)
  lockgate_man_page(encoderdemo gui)
endif()
add_custom_target(lockgate_man_pages ALL DEPENDS ${LOCKGATE_MAN_PAGES})

set(CPACK_PACKAGE_NAME lockgate)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "lockgate developers")
set(LOCKGATE_PACKAGE_MAINTAINER "lockgate developers <lockgate@example.com>"
    CACHE STRING "The Maintainer field of the Debian packages")
set(CPACK_PACKAGE_CONTACT "${LOCKGATE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_COMPONENTS_ALL ${LOCKGATE_COMPONENTS})

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Each package's dependencies on the system's libraries, from the programs'
# and the library's own links.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/driver)
set(LOCKGATE_SAME_VERSION "(= ${PROJECT_VERSION})")

# The server. It loads libvexacard.so.1 when it starts rather than linking
# it, which the package tools cannot see: hence the explicit dependency.
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME lockgate)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "adduser, libvexacard1 ${LOCKGATE_SAME_VERSION}")
set(CPACK_DEBIAN_SERVER_PACKAGE_RECOMMENDS "systemd")
set(CPACK_DEBIAN_SERVER_PACKAGE_SUGGESTS "lockgate-gui, postgresql-client")
string(CONCAT CPACK_COMPONENT_SERVER_DESCRIPTION
    "card-encoder interface between a hotel system and door-lock encoders\n"
    "lockgate takes the hotel management system's door-lock requests over TCP\n"
    "and makes, reads and erases guest key cards on a serial card encoder\n"
    "through the driver library libvexacard. It runs as the systemd service\n"
    "lockgate, and lockgate --check tells whether the installation can make\n"
    "cards. This package has no window: lockgate-gui has it.")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${LOCKGATE_DEBIAN_DIR}/lockgate/preinst
    ${LOCKGATE_DEBIAN_DIR}/lockgate/postinst
    ${LOCKGATE_DEBIAN_DIR}/lockgate/prerm
    ${LOCKGATE_DEBIAN_DIR}/lockgate/postrm
    ${LOCKGATE_DEBIAN_DIR}/lockgate/conffiles)

# The window, for a front desk with a desktop. Its Chinese texts need a CJK
# font, and Qt's own (the buttons of a message box) its translations.
set(CPACK_DEBIAN_GUI_PACKAGE_NAME lockgate-gui)
set(CPACK_DEBIAN_GUI_PACKAGE_SECTION misc)
string(CONCAT CPACK_DEBIAN_GUI_PACKAGE_DEPENDS
    "lockgate ${LOCKGATE_SAME_VERSION}, libvexacard1 ${LOCKGATE_SAME_VERSION}, qt6-translations-l10n, "
    "fonts-wqy-microhei | fonts-noto-cjk | fonts-wqy-zenhei")
string(CONCAT CPACK_COMPONENT_GUI_DESCRIPTION
    "card-encoder interface for the hotel system, with its window\n"
    "lockgate-gui is the lockgate server behind its main window: the\n"
    "listener's messages, the encoder settings and the door-lock test dialog.\n"
    "encoderdemo drives the card encoder by hand. A front desk runs either\n"
    "this window or the lockgate service, which use the same TCP port.")

# The driver library, with the ldconfig trigger and a shlibs file, so that a
# program linked with it depends on it. Its own dependencies come from
# cmake/CPackProjectConfig.cmake.
set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libvexacard1)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SHLIBDEPS OFF)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/CPackProjectConfig.cmake)
set(CPACK_LOCKGATE_VEXACARD_LIBRARY ${PROJECT_BINARY_DIR}/driver/libvexacard.so.1)
set(CPACK_LOCKGATE_SHLIBDEPS_DIR ${PROJECT_BINARY_DIR}/packaging/shlibdeps)
file(WRITE ${PROJECT_BINARY_DIR}/packaging/libvexacard1/shlibs
     "libvexacard 1 libvexacard1 (>= ${PROJECT_VERSION})\n")
string(CONCAT CPACK_COMPONENT_LIBRARY_DESCRIPTION
    "driver library for the Vexa serial card encoder\n"
    "libvexacard makes, reads and erases guest key cards on a Vexa card\n"
    "encoder over a serial port. Its C interface has ten functions.")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${LOCKGATE_DEBIAN_DIR}/libvexacard1/triggers
                                               ${PROJECT_BINARY_DIR}/packaging/libvexacard1/shlibs)

# Building against the driver: vexacard.pc names nspr among its private
# requirements, which pkg-config wants present.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvexacard-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libvexacard1 ${LOCKGATE_SAME_VERSION}, libnspr4-dev")
string(CONCAT CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "driver library for the Vexa serial card encoder - development files\n"
    "The header vexacard.h, the pkg-config file vexacard.pc and the link\n"
    "libvexacard.so for building programs that drive a Vexa card encoder\n"
    "through libvexacard.")

include(CPack)

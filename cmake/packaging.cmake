# The Debian package, made with CPack from the built tree:
#   cpack -G DEB --config build/CPackConfig.cmake    (or: cd build && cpack -G DEB)
# Programs in /usr/bin, libvexacard in the multiarch library folder with its
# header and pkg-config file, the systemd unit, the initial-password file in
# /etc/lockgate, the example Option.ini, and the maintainer scripts that make
# the system user and the record store on the first installation.

set(LOCKGATE_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

install(FILES ${LOCKGATE_PACKAGING_DIR}/lockgate.service DESTINATION /lib/systemd/system)
# The file postinst copies into a new home, and the same for reading.
install(FILES ${LOCKGATE_PACKAGING_DIR}/Option.ini DESTINATION ${CMAKE_INSTALL_DATADIR}/lockgate)
install(FILES ${LOCKGATE_PACKAGING_DIR}/Option.ini DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${LOCKGATE_PACKAGING_DIR}/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# A native package's changelog, compressed as Debian wants it (no name, no time).
set(LOCKGATE_CHANGELOG_GZ ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${LOCKGATE_CHANGELOG_GZ}
                   COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
                   COMMAND gzip -9n -c ${LOCKGATE_PACKAGING_DIR}/debian/changelog > ${LOCKGATE_CHANGELOG_GZ}
                   DEPENDS ${LOCKGATE_PACKAGING_DIR}/debian/changelog VERBATIM)
add_custom_target(lockgate_changelog ALL DEPENDS ${LOCKGATE_CHANGELOG_GZ})
install(FILES ${LOCKGATE_CHANGELOG_GZ} DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME lockgate)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "lockgate developers")
set(LOCKGATE_PACKAGE_MAINTAINER "lockgate developers <lockgate@example.com>"
    CACHE STRING "The Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${LOCKGATE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "card-encoder interface between a hotel system and door-lock encoders")
set(CPACK_PACKAGE_DESCRIPTION
    "lockgate takes the hotel management system's door-lock requests over TCP\n"
    "and makes, reads and erases guest key cards on a serial card encoder\n"
    "through the driver library libvexacard. It runs as the systemd service\n"
    "lockgate, and lockgate --check tells whether the installation can make cards.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# lockgate itself needs libvexacard.so.1 of this package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/driver)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "systemd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${LOCKGATE_PACKAGING_DIR}/debian/postinst
    ${LOCKGATE_PACKAGING_DIR}/debian/prerm
    ${LOCKGATE_PACKAGING_DIR}/debian/postrm
    ${LOCKGATE_PACKAGING_DIR}/debian/conffiles
    ${LOCKGATE_PACKAGING_DIR}/debian/triggers)

include(CPack)

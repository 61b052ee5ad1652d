# The Debian package of patch-server: `cmake --build build --target package-server` writes
# build/packages/patch-server_<version>_<arch>.deb. Only what the "server" component installs goes
# in; paths are relative to "/".
set(deb_dir ${PROJECT_SOURCE_DIR}/packaging/debian)
install(TARGETS patch-server RUNTIME DESTINATION usr/bin COMPONENT server)
install(FILES ${deb_dir}/patch-server.service DESTINATION lib/systemd/system COMPONENT server)
install(FILES ${deb_dir}/patch-server.default DESTINATION etc/default RENAME patch-server COMPONENT server)
install(FILES ${deb_dir}/patch-server.logrotate DESTINATION etc/logrotate.d RENAME patch-server COMPONENT server)
install(FILES ${PROJECT_SOURCE_DIR}/patch_server/nginx/patch-day.conf DESTINATION etc/patch-server/nginx
        COMPONENT server)
install(FILES ${PROJECT_SOURCE_DIR}/patch_server/nginx/patch-day-proxy.conf DESTINATION usr/share/patch-server/nginx
        COMPONENT server)
install(FILES ${PROJECT_SOURCE_DIR}/patch_server/README.md DESTINATION usr/share/doc/patch-server COMPONENT server)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME patch-server)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "publishes a game client folder to patcher clients over HTTP")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "The reference patch server: manifest, single files, whole and partial zip bundles with ranges,\n"
       "a queue with sessions (shared through Redis by several processes), health and Prometheus\n"
       "metrics; a systemd unit and the nginx configuration to put in front of it.")
set(PATCHER_PACKAGE_MAINTAINER "Patcher Client developers <patcher@localhost>" CACHE STRING
    "Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT ${PATCHER_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${PATCHER_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Depends from the libraries the binary links (dpkg-shlibdeps, from dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nginx-light | nginx, redis-server")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${deb_dir}/conffiles ${deb_dir}/postinst ${deb_dir}/prerm ${deb_dir}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};server;/")
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
include(CPack)

add_custom_target(package-server
  COMMAND ${CMAKE_CPACK_COMMAND} --config ${PROJECT_BINARY_DIR}/CPackConfig.cmake
  DEPENDS patch-server
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
  COMMENT "Debian package of patch-server in ${PROJECT_BINARY_DIR}/packages"
  VERBATIM)

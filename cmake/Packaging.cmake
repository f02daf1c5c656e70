# Installation and the Debian packages.
#
# Two parts, each a component and a package: "client" (package qel) and "server" (package
# qel-server). `cmake --install build/<preset> --prefix <p>` installs both:
#   <p>/lib/qel/qel                the client, with <p>/bin/qel a link to it
#   <p>/lib/qel/config.yaml        a link to <p>/etc/qel/config.yaml (for /usr: /etc/qel/...)
#   <p>/bin/qel-server
#   <p>/etc/qel/server.yaml, <p>/etc/default/qel-server, <p>/lib/systemd/system/qel-server.service
# Configuration files already in place are kept. Nothing of the tests or benchmarks is installed.
# `cpack` (see scripts/package) builds the two packages from the same rules with the prefix /usr.

install(TARGETS qel RUNTIME DESTINATION lib/qel COMPONENT client)
install(TARGETS qel-server RUNTIME DESTINATION bin COMPONENT server)
foreach(part client server)
  install(
    CODE "set(QEL_PART ${part})
          set(QEL_PACKAGING_DIR \"${PROJECT_SOURCE_DIR}/packaging\")
          include(\"${PROJECT_SOURCE_DIR}/packaging/install-layout.cmake\")"
    COMPONENT ${part})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qel)
set(CPACK_PACKAGE_VENDOR "qel")
set(CPACK_PACKAGE_CONTACT "qel maintainers <maintainers@qel.invalid>")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://qel.invalid")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL client server)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION vcs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME qel)
string(CONCAT CPACK_DEBIAN_CLIENT_DESCRIPTION
       "binary version control: the command-line client\n"
       "qel stores whole directory trees (build outputs, binaries, data files) as named,\n"
       "immutable versions on a qel-server, cut into content-defined chunks that are stored\n"
       "once, and brings any stored version back onto a machine. Its configuration is\n"
       "/etc/qel/config.yaml.")
set(CPACK_DEBIAN_CLIENT_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/packaging/deb/client/conffiles")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME qel-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS adduser)
string(CONCAT CPACK_DEBIAN_SERVER_DESCRIPTION
       "binary version control: the server\n"
       "qel-server keeps the catalogue of repositories and versions, and their chunks and\n"
       "indexes, for the qel client. The service qel-server runs as the user qel with its data\n"
       "in /var/lib/qel; its configuration is /etc/qel/server.yaml and /etc/default/qel-server.")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/packaging/deb/server/conffiles"
    "${PROJECT_SOURCE_DIR}/packaging/deb/server/postinst"
    "${PROJECT_SOURCE_DIR}/packaging/deb/server/prerm"
    "${PROJECT_SOURCE_DIR}/packaging/deb/server/postrm")

include(CPack)

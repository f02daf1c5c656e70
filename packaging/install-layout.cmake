# Runs while qel is installed, by `cmake --install` or by CPack staging a Debian package, for one
# part: QEL_PART is "client" or "server"; QEL_PACKAGING_DIR holds the files installed here.
#
# The prefix is known only now (`cmake --install --prefix` changes it after configuration), and
# with it where configuration and the service unit go: for the prefix /usr, as in the packages,
# they go to /etc and /lib/systemd/system; for any other prefix, beneath it.

if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(qel_etc "/etc")
  set(qel_unit_dir "/lib/systemd/system")
else()
  set(qel_etc "${CMAKE_INSTALL_PREFIX}/etc")
  set(qel_unit_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()

# An administrator's edits survive a second `cmake --install`: a configuration file already in
# place is kept.
function(qel_install_config source dir name)
  set(target "$ENV{DESTDIR}${dir}/${name}")
  if(EXISTS "${target}")
    message(STATUS "Keeping: ${target}")
    return()
  endif()
  file(INSTALL "${source}" DESTINATION "${dir}" RENAME "${name}"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()

# `link` (a path under the prefix) pointing at `points_to`.
function(qel_install_link link points_to)
  set(at "$ENV{DESTDIR}${link}")
  get_filename_component(at_dir "${at}" DIRECTORY)
  file(MAKE_DIRECTORY "${at_dir}")
  message(STATUS "Installing: ${at} -> ${points_to}")
  file(CREATE_LINK "${points_to}" "${at}" SYMBOLIC)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${at}")
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()

if(QEL_PART STREQUAL "client")
  # The executable lives in lib/qel and reads the config.yaml beside its own file, whatever link
  # it was started through: the link there keeps that file with the rest of the configuration.
  qel_install_config("${QEL_PACKAGING_DIR}/config.yaml" "${qel_etc}/qel" "config.yaml")
  qel_install_link("${CMAKE_INSTALL_PREFIX}/bin/qel" "../lib/qel/qel")
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    qel_install_link("${CMAKE_INSTALL_PREFIX}/lib/qel/config.yaml" "/etc/qel/config.yaml")
  else()
    qel_install_link("${CMAKE_INSTALL_PREFIX}/lib/qel/config.yaml" "../../etc/qel/config.yaml")
  endif()
elseif(QEL_PART STREQUAL "server")
  qel_install_config("${QEL_PACKAGING_DIR}/server.yaml" "${qel_etc}/qel" "server.yaml")
  qel_install_config("${QEL_PACKAGING_DIR}/qel-server.default" "${qel_etc}/default" "qel-server")
  # The unit names the installed paths, so it is made here and written straight to its place.
  set(QEL_ETC_DIR "${qel_etc}")
  set(QEL_BIN_DIR "${CMAKE_INSTALL_PREFIX}/bin")
  file(READ "${QEL_PACKAGING_DIR}/qel-server.service.in" unit)
  string(CONFIGURE "${unit}" unit @ONLY)
  set(unit_file "$ENV{DESTDIR}${qel_unit_dir}/qel-server.service")
  message(STATUS "Installing: ${unit_file}")
  file(WRITE "${unit_file}" "${unit}")
  file(CHMOD "${unit_file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${unit_file}")
else()
  message(FATAL_ERROR "install-layout.cmake: unknown QEL_PART '${QEL_PART}'")
endif()

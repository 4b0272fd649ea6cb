# Run by `cmake --install` and by CPack, not at configure time: the files
# that name installed paths (the systemd units) are written for the prefix
# that this install uses, which `cmake --install --prefix` may have changed.
#
# vesk_install_paths() sets, from CMAKE_INSTALL_PREFIX, the variables that
# the units' templates name; vesk_install_configured(TEMPLATE DESTINATION)
# writes one template there. With the prefix /usr (the Debian packages) the
# configuration is in /etc; otherwise it stays below the prefix.

macro(vesk_install_paths)
  set(CMAKE_INSTALL_FULL_BINDIR "${CMAKE_INSTALL_PREFIX}/bin")
  set(CMAKE_INSTALL_FULL_SBINDIR "${CMAKE_INSTALL_PREFIX}/sbin")
  set(VESK_LIBEXECDIR "${CMAKE_INSTALL_PREFIX}/libexec/vesk")
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(CMAKE_INSTALL_FULL_SYSCONFDIR "/etc")
  else()
    set(CMAKE_INSTALL_FULL_SYSCONFDIR "${CMAKE_INSTALL_PREFIX}/etc")
  endif()
  set(VESK_CONFDIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/vesk")
endmacro()

function(vesk_install_configured template destination)
  vesk_install_paths()
  get_filename_component(name "${template}" NAME)
  string(REGEX REPLACE "\\.in$" "" name "${name}")
  set(out "${VESK_STAGING_DIR}/${name}")
  configure_file("${template}" "${out}" @ONLY)
  file(INSTALL "${out}" DESTINATION "${destination}")
endfunction()

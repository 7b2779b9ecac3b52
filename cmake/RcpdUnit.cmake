# The systemd unit for an install prefix, used at configure time (the copy
# in the build tree) and at install time (the installed copy, whose prefix
# is the one given to cmake --install).
#
# rcpd_unit_paths(PREFIX BINDIR ENV_OVERRIDE OUT_EXEC OUT_ENV): the program
# and the environment file for PREFIX. BINDIR is relative to PREFIX or
# absolute; the environment file is ENV_OVERRIDE when set, else
# /etc/default/rcpd for the /usr prefix and <prefix>/etc/default/rcpd for
# any other.
function(rcpd_unit_paths prefix bindir env_override out_exec out_env)
  string(REGEX REPLACE "/+$" "" prefix "${prefix}")
  if(IS_ABSOLUTE "${bindir}")
    set(exec "${bindir}/rcpd")
  else()
    set(exec "${prefix}/${bindir}/rcpd")
  endif()
  if(NOT "${env_override}" STREQUAL "")
    set(env "${env_override}")
  elseif(prefix STREQUAL "/usr")
    set(env "/etc/default/rcpd")
  else()
    set(env "${prefix}/etc/default/rcpd")
  endif()
  set(${out_exec} "${exec}" PARENT_SCOPE)
  set(${out_env} "${env}" PARENT_SCOPE)
endfunction()

# rcpd_render_unit(TEMPLATE OUT PREFIX BINDIR ENV_OVERRIDE): writes the unit.
function(rcpd_render_unit template out prefix bindir env_override)
  rcpd_unit_paths("${prefix}" "${bindir}" "${env_override}" RCPD_UNIT_EXEC RCPD_UNIT_ENVIRONMENT)
  configure_file("${template}" "${out}" @ONLY)
endfunction()

# Install rules of the packaging pieces: the kiv_trace package for
# pkg-config and for CMake, and the manual page. The program, the library
# and its header are installed where they are built; the systemd unit and
# the Wireshark dissector by their folders under tools/.
include(CMakePackageConfigHelpers)

set(KIV_TRACE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kiv_trace)
install(EXPORT kiv_traceTargets NAMESPACE kiv_trace:: DESTINATION ${KIV_TRACE_CMAKE_DIR})
configure_package_config_file(cmake/kiv_traceConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kiv_traceConfig.cmake INSTALL_DESTINATION ${KIV_TRACE_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kiv_traceConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kiv_traceConfig.cmake
              ${PROJECT_BINARY_DIR}/kiv_traceConfigVersion.cmake
        DESTINATION ${KIV_TRACE_CMAKE_DIR})

# The .pc file finds its prefix from where it lies, so a tree installed
# with --prefix or DESTDIR elsewhere is still found through PKG_CONFIG_PATH.
file(RELATIVE_PATH KIV_TRACE_PC_PREFIX_FROM_PCDIR
     ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" KIV_TRACE_PC_PREFIX_FROM_PCDIR "${KIV_TRACE_PC_PREFIX_FROM_PCDIR}")
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(KIV_TRACE_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(KIV_TRACE_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
configure_file(cmake/kiv_trace.pc.in ${PROJECT_BINARY_DIR}/kiv_trace.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kiv_trace.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES docs/rcpd.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

# Installs the library with its soname links, headers, both programs, a
# pkg-config file and a CMake package, so other projects can build against it.
include(CMakePackageConfigHelpers)

set(KVO_PUBLIC_HEADERS
  support/kvo_abi.h support/kvo_diag.h support/radix_tree.h support/kvo_process.h support/kvo_file.h)

install(TARGETS kvo_io EXPORT kvo_ioTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${KVO_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kvo_io)
install(TARGETS keychurn filepoke RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS kvo_replay_time LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/kvo_io)
# The programs' run path (cmake/runpath.cmake) finds the installed library
# without LD_LIBRARY_PATH.

install(EXPORT kvo_ioTargets NAMESPACE kvo_io:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kvo_io)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kvo_ioConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kvo_ioConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kvo_io)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kvo_ioConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kvo_ioConfig.cmake ${PROJECT_BINARY_DIR}/kvo_ioConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kvo_io)

if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(KVO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH KVO_PC_UP "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
  set(KVO_PC_PREFIX "\${pcfiledir}/${KVO_PC_UP}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/kvo_io.pc.in ${PROJECT_BINARY_DIR}/kvo_io.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kvo_io.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Installs the library with its soname links, headers, both programs, the
# manual pages, a pkg-config file and a CMake package, so other projects can
# build against it.
include(CMakePackageConfigHelpers)

set(KVO_PUBLIC_HEADERS
  support/kvo_abi.h support/kvo_diag.h support/radix_tree.h support/kvo_process.h support/kvo_file.h)

install(TARGETS kvo_io EXPORT kvo_ioTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${KVO_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kvo_io)
install(TARGETS keychurn filepoke RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The programs' run path (cmake/runpath.cmake) finds the installed library
# without LD_LIBRARY_PATH; with KVO_INSTALL_RUNPATH OFF the installed copies
# have none and the loader's default path finds it.
if(NOT KVO_INSTALL_RUNPATH)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
    set(KVO_INSTALLED_BINDIR "\$ENV{DESTDIR}${CMAKE_INSTALL_BINDIR}")
  else()
    set(KVO_INSTALLED_BINDIR "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}")
  endif()
  foreach(program keychurn filepoke)
    install(CODE "file(RPATH_REMOVE FILE \"${KVO_INSTALLED_BINDIR}/$<TARGET_FILE_NAME:${program}>\")")
  endforeach()
endif()
install(TARGETS kvo_replay_time LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/kvo_io)
# The manual pages have one source, docs/man; the Debian package takes these
# installed copies (debian/kvo-io-tools.manpages).
install(FILES docs/man/keychurn.1 docs/man/filepoke.1 docs/man/kvo-campaign.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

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

# Run paths of everything the project builds.
#
# The loader treats an empty run-path element as the working directory and a
# relative one as relative to it, so either would let a file that happens to
# sit where a program runs be loaded in place of a real library. Every run
# path is therefore $ORIGIN-based (or absolute, for a dependency outside the
# tree), and written as DT_RUNPATH rather than DT_RPATH so that LD_LIBRARY_PATH
# can still put another build of libkvo_io in front.

add_link_options(LINKER:--enable-new-dtags)
# Build-tree run paths name no directory of this machine, which also keeps the
# binaries of two build directories identical.
set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)

# Installed programs find the library by the relative path from the install's
# bin directory to its library directory.
file(RELATIVE_PATH KVO_BIN_TO_LIB "${CMAKE_INSTALL_FULL_BINDIR}" "${CMAKE_INSTALL_FULL_LIBDIR}")
set(KVO_PROGRAM_RUNPATH "$ORIGIN/${KVO_BIN_TO_LIB}")

# CMake's in-place rewrite of a run path at install time pads the build-tree
# run path with separators, which are empty elements. The programs avoid the
# rewrite by carrying the install-tree run path from the start: in the build
# tree they sit one directory below the top, as bin/ does, and the library is
# laid out below the top as in the install tree, so the same relative path
# reaches it from both.
string(REGEX MATCH "^[^/]+$" KVO_BINDIR_IS_ONE_LEVEL "${CMAKE_INSTALL_BINDIR}")
if(KVO_BINDIR_IS_ONE_LEVEL AND NOT IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(KVO_BUILD_LIBDIR "${PROJECT_BINARY_DIR}/${CMAKE_INSTALL_LIBDIR}")
  set(KVO_PROGRAMS_BUILD_WITH_INSTALL_RPATH ON)
else()
  # An unusual install layout: relink at install time instead (build the
  # install target rather than calling cmake --install alone).
  set(KVO_BUILD_LIBDIR "${PROJECT_BINARY_DIR}/kvo_io")
  set(KVO_PROGRAMS_BUILD_WITH_INSTALL_RPATH OFF)
  set(CMAKE_NO_BUILTIN_CHRPATH ON)
  message(STATUS "bin/ not one level below the prefix: programs are relinked at install time (build the 'install' target)")
endif()

# A distribution installs the library where the loader looks by default, and
# its installed programs carry no run path at all: one would name a directory
# the package does not own and outrank the system's own search. With this
# option OFF the build tree is unchanged (the tests run its programs as they
# are) and installing removes the run path entry whole (cmake/install.cmake);
# letting CMake rewrite it instead would leave the build tree's copy with a
# trailing empty element, the working directory.
option(KVO_INSTALL_RUNPATH
  "Installed programs find libkvo_io by a run path relative to themselves; OFF when the loader's default path holds it (distribution packages)"
  ON)

# Gives a program that links libkvo_io a run path valid in the build tree and
# once installed.
function(kvo_program_runpath target)
  set_target_properties(${target} PROPERTIES
    INSTALL_RPATH "${KVO_PROGRAM_RUNPATH}"
    BUILD_WITH_INSTALL_RPATH ${KVO_PROGRAMS_BUILD_WITH_INSTALL_RPATH})
endfunction()

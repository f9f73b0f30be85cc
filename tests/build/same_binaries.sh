#!/usr/bin/env bash
# Builds the programs and the library again from a copy of the source tree
# at another place, into a build directory outside it, with the first
# build's settings, and requires byte-identical files: nothing of either
# directory may end up in a binary.
#
#   same_binaries.sh SOURCE_DIR BUILD_DIR GENERATOR BUILD_TYPE CC CXX WERROR FILE...
set -euo pipefail
source_dir=$1 build_dir=$2 generator=$3 build_type=$4 cc=$5 cxx=$6 werror=$7
shift 7

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A longer path than any likely checkout, so a leaked one cannot line up.
copy=$work/another/checkout/at/a/different/depth/src
mkdir -p "$copy"
for part in CMakeLists.txt cmake kvo_io support keychurn filepoke tools; do
	cp -R "$source_dir/$part" "$copy/"
done

# The first build's flags may have come from CFLAGS, CXXFLAGS and LDFLAGS as
# it was configured (a distribution build sets them), and its library
# directory from the command line; its cache has them all.
cached=()
for var in CMAKE_C_FLAGS CMAKE_CXX_FLAGS CMAKE_EXE_LINKER_FLAGS CMAKE_SHARED_LINKER_FLAGS \
	CMAKE_MODULE_LINKER_FLAGS CMAKE_INSTALL_LIBDIR; do
	cached+=("-D$var=$(sed -n "s/^$var:[A-Z]*=//p" "$build_dir/CMakeCache.txt")")
done

cmake -S "$copy" -B "$work/out" -G "$generator" -DCMAKE_BUILD_TYPE="$build_type" \
	-DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DKVO_WERROR="$werror" "${cached[@]}" \
	-DKVO_BUILD_TESTS=OFF -DKVO_BUILD_BENCH=OFF >"$work/configure.log" 2>&1 ||
	{ cat "$work/configure.log" >&2; exit 1; }
cmake --build "$work/out" --target keychurn filepoke -j 2 >"$work/build.log" 2>&1 ||
	{ cat "$work/build.log" >&2; exit 1; }

status=0
for file in "$@"; do
	rel=${file#"$build_dir"/}
	if ! cmp -s "$file" "$work/out/$rel"; then
		echo "differs between the two builds: $rel" >&2
		status=1
	fi
done
[ $status = 0 ] && echo "identical: $*"
exit $status

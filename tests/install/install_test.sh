#!/usr/bin/env bash
# Installs the build tree into a scratch prefix and builds a consumer project
# against it by find_package and by pkg-config; both must run.
#
#   install_test.sh BUILD_DIR SOURCE_DIR LIBDIR INSTALL_RUNPATH(1|0) MANDIR
#
# LIBDIR is the library directory relative to the prefix (lib, or lib/<triplet>
# in a Debian build), MANDIR the manual pages' (share/man).
set -euo pipefail
build_dir=$1
source_dir=$2
libdir=$3
install_runpath=$4
mandir=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null

# The soname chain and the programs are part of the installed tree.
test -L "$work/prefix/$libdir/libkvo_io.so"
test -L "$work/prefix/$libdir/libkvo_io.so.1"
test -x "$work/prefix/bin/keychurn"
test -x "$work/prefix/bin/filepoke"
# Every manual page of the one source folder, as it stands there.
for page in "$source_dir"/../../docs/man/*.1; do
	cmp "$page" "$work/prefix/$mandir/man1/$(basename "$page")"
done
soname=$(objdump -p "$work/prefix/$libdir/libkvo_io.so.1" | awk '/SONAME/ {print $2}')
test "$soname" = libkvo_io.so.1
# Test hooks (the tree inspector, the counting allocator's switch, the file
# fault switch) live in the test-support library, never in the shipped one.
if nm -C "$work/prefix/$libdir/libkvo_io.so.1" | grep -E 'inspect|fail_nth|radix_alloc::granted|kvo::fault'; then
	echo "the installed library carries test hooks" >&2
	exit 1
fi

PKG_CONFIG_PATH="$work/prefix/$libdir/pkgconfig" \
	cmake -S "$source_dir/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
for exe in consumer_cmake consumer_pkgconfig; do
	LD_LIBRARY_PATH="$work/prefix/$libdir" "$work/consumer/$exe" | grep -qx "consumer ok"
done
if [ "$install_runpath" = 1 ]; then
	# The installed programs find their library by their run path alone.
	(cd "$work" && env -u LD_LIBRARY_PATH "$work/prefix/bin/keychurn" 0 | grep -qx done)
else
	# A system install: no run path at all, the loader's search finds the
	# library (here pointed at the prefix, as the default path would be).
	for exe in keychurn filepoke; do
		if readelf -dW "$work/prefix/bin/$exe" | grep -E '\((RPATH|RUNPATH)\)'; then
			echo "the installed $exe carries a run path" >&2
			exit 1
		fi
	done
	(cd "$work" && LD_LIBRARY_PATH="$work/prefix/$libdir" "$work/prefix/bin/keychurn" 0 | grep -qx done)
fi
echo "install and consumers ok"

#!/usr/bin/env bash
# The version written in project() is the one every product carries: the
# library's file name and soname, the pkg-config file, the CMake package,
# debian/changelog, and the names of the runtime package and its symbols file.
#
#   version_test.sh VERSION SOURCE_DIR LIBRARY PC_FILE CONFIG_VERSION_FILE
set -euo pipefail
version=$1 source_dir=$2 library=$3 pc_file=$4 config_version=$5
major=${version%%.*}
status=0
differs() {
	echo "$1: '$2', expected '$3'" >&2
	status=1
}
check() { [ "$2" = "$3" ] || differs "$@"; }

check "library file" "$(basename "$library")" "libkvo_io.so.$version"
soname=$(readelf -dW "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]$/\1/p')
check "soname" "$soname" "libkvo_io.so.$major"
check "$(basename "$pc_file") Version" "$(sed -n 's/^Version: *//p' "$pc_file")" "$version"
check "$(basename "$config_version") PACKAGE_VERSION" \
	"$(sed -n 's/^set(PACKAGE_VERSION "\(.*\)")$/\1/p' "$config_version")" "$version"

# The first entry's version, without an epoch or a Debian revision.
debian_version=$(sed -n '1s/^[^ ]* (\([^)]*\)).*/\1/p' "$source_dir/debian/changelog")
upstream=${debian_version#*:}
check "debian/changelog version" "${upstream%-*}" "$version"

# The runtime package is named for the soname, and so is its symbols file.
package=libkvo-io$major
grep -qx "Package: $package" "$source_dir/debian/control" ||
	differs "debian/control runtime package" "$(sed -n 's/^Package: \(libkvo-io[0-9]*\)$/\1/p' "$source_dir/debian/control")" "$package"
symbols=$source_dir/debian/$package.symbols
if [ -f "$symbols" ]; then
	check "$(basename "$symbols") header" "$(head -n 1 "$symbols")" "libkvo_io.so.$major $package #MINVER#"
	# A symbol cannot have been introduced by a version later than this one.
	while read -r symbol since; do
		dpkg --compare-versions "$since" le "$version" ||
			differs "$(basename "$symbols"): $symbol introduced in" "$since" "$version or earlier"
	done < <(sed -n 's/^ \([^ ]*@[^ ]*\) \([^ ]*\).*/\1 \2/p' "$symbols")
else
	echo "no symbols file $symbols" >&2
	status=1
fi

[ $status = 0 ] && echo "version $version everywhere"
exit $status

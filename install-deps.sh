#!/usr/bin/env bash
# Installs the Debian packages this project needs that the machine lacks.
#
#   ./install-deps.sh [build|test|bench|package|all]...   (default: build)
#
#   build  build and run keychurn and filepoke
#   test   build, plus what the tests and the fuzz target need
#   bench  build, plus what the benchmarks need
#   package  build, plus what building, checking and testing the Debian
#          packages needs (debian/control's Build-Depends and the
#          autopkgtest Depends)
#   all    every package below
#
# Prints nothing and touches no package index when everything is there;
# otherwise refreshes the index once and installs the missing packages,
# through sudo when not run as root.
set -euo pipefail

# The one list of packages, by purpose. CMake's configure step names the
# package behind every optional part it skips; keep those names in step.
build_packages=(cmake make gcc g++ pkg-config binutils liburing-dev)
# clang and libclang-rt-dev (libFuzzer and the sanitizer runtimes) are the
# release's default LLVM version, so they name the same one on every release.
# kvo-campaign and its tests: python3 runs the driver, GNU parallel the runs,
# rsync carries files to other hosts, OpenSSH's server on 127.0.0.1 is the
# tests' real host, pyflakes3 checks the driver's sources. groff-base holds
# groff, which checks that the manual pages format without a warning. The
# package build runs the check_packages part of the tests (debian/control
# lists them as Build-Depends).
check_packages=(libgtest-dev libgmock-dev python3 parallel rsync)
test_packages=("${check_packages[@]}" clang libclang-rt-dev openssh-client openssh-server pyflakes3
	groff-base)
bench_packages=(libbenchmark-dev libjudy-dev libabsl-dev hyperfine valgrind time python3 python3-matplotlib
	parallel)
# dpkg-buildpackage, lintian and autopkgtest, and what the build's tests need.
package_packages=(dpkg-dev build-essential debhelper fakeroot lintian autopkgtest "${check_packages[@]}")

wanted=("${build_packages[@]}")
for purpose in "${@:-build}"; do
	case $purpose in
	build) ;;
	test) wanted+=("${test_packages[@]}") ;;
	bench) wanted+=("${bench_packages[@]}") ;;
	package) wanted+=("${package_packages[@]}") ;;
	all) wanted+=("${test_packages[@]}" "${bench_packages[@]}" "${package_packages[@]}") ;;
	*)
		echo "install-deps.sh: unknown purpose '$purpose' (expected build, test, bench, package or all)" >&2
		exit 2
		;;
	esac
done

missing=()
for p in $(printf '%s\n' "${wanted[@]}" | sort -u); do
	# dpkg -s also succeeds for a removed package whose configuration is left.
	status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
	[ "$status" = installed ] || missing+=("$p")
done
((${#missing[@]})) || exit 0

sudo=()
if [ "$(id -u)" != 0 ]; then
	if ! command -v sudo >/dev/null; then
		echo "install-deps.sh: missing ${missing[*]}; run as root or install sudo" >&2
		exit 1
	fi
	sudo=(sudo)
fi
echo "install-deps.sh: installing ${missing[*]}"
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
	apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

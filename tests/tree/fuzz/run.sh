#!/bin/sh
# Runs the already built radix tree fuzz target for a bounded time and fails
# on any crash or disagreement with the model. Builds nothing.
#   tests/tree/fuzz/run.sh [build-dir] [seconds]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
build=${1:-$root/build/fuzz}
seconds=${2:-60}
target=$build/tests/tree/fuzz/radix_tree_fuzz
if [ ! -x "$target" ]; then
	echo "radix_tree_fuzz not built in $build (cmake --preset fuzz && cmake --build --preset fuzz)" >&2
	exit 1
fi
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
# A fixed seed keeps a failing run reproducible; the crash file is kept in
# the working directory by libFuzzer.
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	"$target" -seed=1 -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 "$corpus"

#!/bin/sh
# The radix tree against JudyL at 2^10 to 2^23 items in four key layouts:
# runs tree_sweep (about 4 minutes of CPU on one core; 13 minutes wall on 2
# cores busy with other builds), keeps its CSV and turns it into SVG plots
# and a ratio table in OUT_DIR.
#
#   bench/tree/sweep.sh [BUILD_DIR] [OUT_DIR]   (defaults: build/release, docs)
#
# Needs the release build with benchmarks (libjudy-dev) and python3-matplotlib.
set -eu
build=${1:-build/release}
out=${2:-docs}
sweep=$build/bench/tree/tree_sweep
if [ ! -x "$sweep" ]; then
	echo "sweep.sh: $sweep is missing; build the release preset first (libjudy-dev installed)" >&2
	exit 2
fi
mkdir -p "$out"
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
machine="$cpu, $(nproc) cores"
start=$(date +%s)
"$sweep" > "$out/sweep.csv"
echo "sweep took $(($(date +%s) - start)) s on $machine" >&2
/usr/bin/python3 "$(dirname "$0")/plot.py" "$out/sweep.csv" "$out" "$machine"

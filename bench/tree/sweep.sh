#!/bin/sh
# The radix tree against its peers (JudyL, std::map, absl::btree_map, those
# the build found; the maps both called as the tree is and used inline) at
# 2^10 to 2^23 items in four key layouts: runs tree_sweep (about 11 minutes
# on an idle 2-core machine, 5 GB), keeps its CSV with a
# note of how it ran (machine, load, settings, source commit) and turns both
# into SVG plots and a ratio table in OUT_DIR. The files in OUT_DIR are
# replaced only when the whole run succeeded.
#
#   bench/tree/sweep.sh [BUILD_DIR] [OUT_DIR] [TREE_SWEEP_ARGS...]
#   (defaults: build/release, docs; e.g. --quick for a short run)
#
# Needs the release build with benchmarks and python3-matplotlib.
#
# Wall time on a busy machine is too noisy for a fine comparison; instruction
# counts are not. tree_sweep runs one structure at one layout and size
# (--structures, LAYOUT, LOG2_ITEMS), and its timed loops of inserts
# (insert_items), deletes (delete_keys), removal passes
# (removal_pass<true>: tags 0+1, removal_pass<false>: the rest) and walks
# (iterator_walk, filtered_walk, callback_walk) are functions
# of their own, so callgrind can count those alone; --trace prints how many
# items each handled, to divide by. For the radix tree at 2^17 keychurn keys:
#
#   valgrind --tool=callgrind --callgrind-out-file=cg.out --collect-atstart=no \
#     --toggle-collect='*insert_items*' --toggle-collect='*removal_pass*' \
#     build/release/bench/tree/tree_sweep --trace --rounds=1 --flush-mib=1 \
#     --structures=radix keychurn 17 > /dev/null
#   callgrind_annotate --inclusive=yes cg.out | grep -E 'insert_items|removal_pass'
#
# --branch-sim=yes adds the conditional branches mispredicted (Bcm), which
# tell apart two builds or structures that run as many instructions.
set -eu
build=${1:-build/release}
out=${2:-docs}
[ $# -gt 0 ] && shift
[ $# -gt 0 ] && shift
here=$(cd "$(dirname "$0")" && pwd)
sweep=$build/bench/tree/tree_sweep
if [ ! -x "$sweep" ]; then
	echo "sweep.sh: $sweep is missing; build the release preset first (cmake --build --preset release --target tree_sweep)" >&2
	exit 2
fi
python=/usr/bin/python3
[ -x "$python" ] || python=python3
if ! "$python" -c 'import matplotlib' 2>/dev/null; then
	echo "sweep.sh: $python cannot import matplotlib (Debian: python3-matplotlib); nothing was run" >&2
	exit 2
fi
mkdir -p "$out"
tmp=$(mktemp -d)
loads=""
trap 'kill $loads 2>/dev/null || true; rm -rf "$tmp"' EXIT INT TERM

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
mem=$(awk '/^MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo)
commit=$(git -C "$here" describe --always --dirty 2>/dev/null || echo unknown)
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
# The one-minute load every 15 s, so the note tells how busy the machine
# was during the run, not only at its ends.
(while :; do cut -d' ' -f1 /proc/loadavg; sleep 15; done) > "$tmp/loads" &
loads=$!

start=$(date +%s)
echo "sweep.sh: running $sweep $* (progress below)" >&2
# Progress shows as it comes and is kept for the note.
mkfifo "$tmp/progress"
tee "$tmp/stderr" < "$tmp/progress" >&2 &
teepid=$!
"$sweep" "$@" > "$tmp/sweep.csv" 2> "$tmp/progress" || {
	status=$?
	wait $teepid
	echo "sweep.sh: tree_sweep failed (exit $status); $out left as it was" >&2
	exit 1
}
wait $teepid
took=$(($(date +%s) - start))
kill $loads 2>/dev/null || true

{
	echo "machine: $cpu, $(nproc) cores, $mem"
	echo "finished: $(date -u '+%Y-%m-%d %H:%M UTC')"
	echo "source: commit $commit"
	echo "took: $took s wall; tree_sweep's CPU time $(awk '/ s CPU$/ { s += $(NF - 2) } END { printf "%.0f", s }' "$tmp/stderr") s (about its wall time on an idle machine)"
	echo "load average (1 min) before: $load_before; during, every 15 s: $(sort -n "$tmp/loads" | awk 'NR == 1 { lo = $1 } { hi = $1; s += $1; n++ } END { if (n) printf "min %s, mean %.2f, max %s", lo, s / n, hi }')"
	echo "arguments: ${*:-none}"
	# The settings tree_sweep printed: structures, missing peers, rounds, flush.
	grep -E '^(structures|missing|rounds|cache flush):' "$tmp/stderr"
} > "$tmp/sweep-run.txt"
"$python" "$here/plot.py" "$tmp/sweep.csv" "$tmp" "$tmp/sweep-run.txt"
for f in "$tmp"/sweep.csv "$tmp"/sweep-run.txt "$tmp"/ratios.md "$tmp"/*.svg; do
	mv "$f" "$out/"
done
echo "sweep.sh: $took s; wrote $out/sweep.csv, $out/sweep-run.txt, $out/ratios.md and the plots" >&2

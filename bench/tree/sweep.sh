#!/bin/sh
# The radix tree against its peers (JudyL, std::map, absl::btree_map, those
# the build found; the maps both called as the tree is and used inline) at
# 2^10 to 2^23 items in four key layouts: runs tree_sweep once a layout and
# size, the whole set --repeats times over (three by default; one set takes
# about 8 minutes on an idle machine, 5 GB), keeps the CSV with a note of how
# it ran (machine, load, settings, source commit) and turns both into SVG
# plots and a ratio table in OUT_DIR, where a cell whose repeats fall on both
# sides of its goal is marked undecided. The files in OUT_DIR are replaced
# only when the whole run succeeded.
#
#   bench/tree/sweep.sh [BUILD_DIR] [OUT_DIR] [--repeats=N] [TREE_SWEEP_ARGS...]
#   (defaults: build/release, docs; e.g. --quick for a short run, or a
#   LAYOUT and LOG2_ITEMS for one cell)
#
# A virtual machine's speed drifts from minute to minute, so one set of figures
# can put a cell on either side of its goal; repeats spread over the whole
# run tell such a cell from one that is clearly met or missed. Each finished
# part (one layout, size and repeat) is kept under BUILD_DIR/sweep-parts,
# keyed by the binaries and arguments, so the same command run again after
# an interruption goes on where it stopped.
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
repeats=3
layout=""
size=""
# What is left in "$@" is tree_sweep's options, each kept whole (structure
# names hold spaces).
for a in "$@"; do
	shift
	case $a in
	--repeats=*)
		repeats=${a#--repeats=}
		case $repeats in '' | *[!0-9]* | 0)
			echo "sweep.sh: --repeats wants a count of 1 or more, not '${a#--repeats=}'" >&2
			exit 2 ;;
		esac ;;
	--*) set -- "$@" "$a" ;;
	*)
		if [ -z "$layout" ]; then layout=$a
		elif [ -z "$size" ]; then size=$a
		else
			echo "sweep.sh: one LAYOUT and one LOG2_ITEMS at most, not also '$a'" >&2
			exit 2
		fi ;;
	esac
done
[ "$layout" = all ] && layout=""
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
case ${layout:-all} in all | keychurn | random64 | sequential | scattered) ;; *)
	echo "sweep.sh: no layout '$layout' (keychurn, random64, sequential, scattered or all); nothing was run" >&2
	exit 2 ;;
esac
case ${size:-10} in 10 | 14 | 17 | 20 | 23) ;; *)
	echo "sweep.sh: no size 2^$size (LOG2_ITEMS: 10, 14, 17, 20 or 23); nothing was run" >&2
	exit 2 ;;
esac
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

# Parts are reused only by the very binaries and settings that made them.
lib=$(readlink -f "$build/lib/libkvo_io.so.1")
key=$({
	sha256sum "$sweep" "$lib" "$build"/bench/tree/*.so 2>/dev/null | cut -d' ' -f1
	printf '%s\n' "$@"
} | sha256sum | cut -c1-16)
parts=$build/sweep-parts/$key
mkdir -p "$parts"
layouts=${layout:-keychurn random64 sequential scattered}
sizes=${size:-10 14 17 20 23}
total=$(($(echo "$layouts" | wc -w) * $(echo "$sizes" | wc -w) * repeats))

start=$(date +%s)
echo "sweep.sh: $sweep${*:+ $*}, $repeats repeats of $total parts in all, kept in $parts (progress below)" >&2
done_parts=0
reused=0
r=1
while [ $r -le "$repeats" ]; do
	for l in $layouts; do
		for s in $sizes; do
			done_parts=$((done_parts + 1))
			part=$parts/$r-$l-$s
			if [ -s "$part.csv" ]; then
				reused=$((reused + 1))
				echo "[$done_parts/$total] repeat $r, $l 2^$s: kept from an earlier run" >&2
				continue
			fi
			echo "[$done_parts/$total] repeat $r, $l 2^$s" >&2
			if ! "$sweep" "$@" "$l" "$s" > "$part.csv.part" 2> "$part.err.part"; then
				cat "$part.err.part" >&2
				echo "sweep.sh: tree_sweep failed on repeat $r, $l 2^$s; $out left as it was, finished parts kept" >&2
				exit 1
			fi
			grep ' s CPU$' "$part.err.part" >&2 || true
			mv "$part.err.part" "$part.err"
			mv "$part.csv.part" "$part.csv"
		done
	done
	r=$((r + 1))
done
took=$(($(date +%s) - start))
kill $loads 2>/dev/null || true

# One CSV: tree_sweep's columns and the repeat each row came from.
{
	echo "shape,items,op,structure,value,repeat"
	r=1
	while [ $r -le "$repeats" ]; do
		for l in $layouts; do
			for s in $sizes; do
				tail -n +2 "$parts/$r-$l-$s.csv" | sed "s/\$/,$r/"
				cat "$parts/$r-$l-$s.err" >> "$tmp/stderr"
			done
		done
		r=$((r + 1))
	done
} > "$tmp/sweep.csv"
first=$parts/1-${layouts%% *}-${sizes%% *}.err

{
	echo "machine: $cpu, $(nproc) cores, $mem"
	echo "finished: $(date -u '+%Y-%m-%d %H:%M UTC')"
	echo "source: commit $commit"
	echo "took: $took s wall for $((total - reused)) of $total parts ($reused kept from an earlier run); tree_sweep's CPU time $(awk '/ s CPU$/ { s += $(NF - 2) } END { printf "%.0f", s }' "$tmp/stderr") s in all parts (about their wall time on an idle machine)"
	echo "load average (1 min) before: $load_before; during, every 15 s: $(sort -n "$tmp/loads" | awk 'NR == 1 { lo = $1 } { hi = $1; s += $1; n++ } END { if (n) printf "min %s, mean %.2f, max %s", lo, s / n, hi }')"
	echo "arguments: ${*:-none}${layout:+ $layout}${size:+ $size}; repeats: $repeats, each over every layout and size in turn"
	# The settings tree_sweep printed: structures, missing peers, rounds, flush.
	grep -E '^(structures|missing|rounds|cache flush):' "$first"
} > "$tmp/sweep-run.txt"
"$python" "$here/plot.py" "$tmp/sweep.csv" "$tmp" "$tmp/sweep-run.txt"
for f in "$tmp"/sweep.csv "$tmp"/sweep-run.txt "$tmp"/ratios.md "$tmp"/*.svg; do
	mv "$f" "$out/"
done
echo "sweep.sh: $took s; wrote $out/sweep.csv, $out/sweep-run.txt, $out/ratios.md and the plots" >&2

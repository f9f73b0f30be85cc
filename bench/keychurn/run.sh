#!/bin/bash
# keychurn's own overhead: wall time and peak memory of the default run
# against the plain entry-by-entry scan variant, and (with --profile) the
# share of instructions spent in the tree at 1,000,000 and 16,000,000
# iterations, counted by callgrind.
#
#   bench/keychurn/run.sh [--profile] [BUILD_DIR]   (default: build/release)
#
# Goals: the default run takes at most a tenth of the plain variant's wall
# time with peak memory no higher; in the profiles the tree (libkvo_io), not
# the program, dominates. Every run uses the same seed through the replay
# shim, so both variants do the very same work.
set -euo pipefail

profile=0
if [ "${1:-}" = "--profile" ]; then
	profile=1
	shift
fi
build=${1:-build/release}
seed=1700000000.123456
runs=${KEYCHURN_BENCH_RUNS:-10}

keychurn=$build/keychurn/keychurn
plain=$build/keychurn/keychurn_plainscan
shim=$build/tools/replay_time/libkvo_replay_time.so
for f in "$keychurn" "$plain" "$shim"; do
	if [ ! -e "$f" ]; then
		echo "run.sh: $f is missing; build the release preset first (benchmarks on)" >&2
		exit 2
	fi
done
for tool in hyperfine /usr/bin/time; do
	if ! command -v "$tool" > /dev/null; then
		echo "run.sh: $tool is not installed" >&2
		exit 2
	fi
done

seeded() {
	env LD_PRELOAD="$shim" KVO_REPLAY_TIME=$seed "$@"
}

if ! cmp -s <(seeded "$keychurn") <(seeded "$plain"); then
	echo "run.sh: the two variants print different lines for one seed" >&2
	exit 1
fi

echo "== wall time of the default run (median of $runs)"
json=$(mktemp)
trap 'rm -f "$json"' EXIT
hyperfine -N -w 2 -r "$runs" --export-json "$json" \
	-n keychurn "env LD_PRELOAD=$shim KVO_REPLAY_TIME=$seed $keychurn" \
	-n plainscan "env LD_PRELOAD=$shim KVO_REPLAY_TIME=$seed $plain" > /dev/null
python3 - "$json" <<'EOF'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
k, p = r["keychurn"]["median"], r["plainscan"]["median"]
print(f"keychurn   {k * 1000:8.1f} ms")
print(f"plainscan  {p * 1000:8.1f} ms")
print(f"ratio      {p / k:8.1f}x  (goal: at least 10x)")
EOF

echo "== peak memory of the default run (largest of 3)"
peak() {
	local max=0 kib
	for _ in 1 2 3; do
		kib=$(seeded /usr/bin/time -f %M "$1" 2>&1 > /dev/null | tail -1)
		[ "$kib" -gt "$max" ] && max=$kib
	done
	echo "$max"
}
k=$(peak "$keychurn")
p=$(peak "$plain")
echo "keychurn   $k KiB"
echo "plainscan  $p KiB  (goal: keychurn no higher, give or take the ~100 KiB run-to-run spread)"

if [ $profile = 1 ]; then
	if ! command -v valgrind > /dev/null; then
		echo "run.sh: valgrind is not installed" >&2
		exit 2
	fi
	for n in 1000000 16000000; do
		out=$(mktemp)
		echo "== instruction shares at $n iterations (callgrind; takes minutes)"
		seeded valgrind --tool=callgrind --callgrind-out-file="$out" "$keychurn" $n > /dev/null 2>&1
		callgrind_annotate --threshold=100 "$out" 2> /dev/null | python3 -c '
import re, sys
total, by = 0, {}
for line in sys.stdin:
    m = re.match(r"\s*([\d,]+) \([ \d.]+%\)\s+(.*)$", line)
    if not m:
        continue
    n = int(m.group(1).replace(",", ""))
    if "PROGRAM TOTALS" in m.group(2):
        total = n
        continue
    obj = re.search(r"\[([^\]]+)\]\s*$", m.group(2))
    name = obj.group(1).rsplit("/", 1)[-1] if obj else "?"
    by[name] = by.get(name, 0) + n
for name, n in sorted(by.items(), key=lambda x: -x[1]):
    if n * 1000 >= total:
        print(f"{name:28s} {100.0 * n / total:5.1f}%")
label = "instructions"
print(f"{label:28s} {total:,}")
'
		rm -f "$out"
	done
fi

#!/bin/bash
# A campaign stopped three ways and resumed, against an uninterrupted one:
# SIGINT and SIGHUP to its process group (as a terminal sends them), SIGTERM
# to the campaign alone, and SIGKILL to the whole group. For each: the runs
# finished before the stop, the time from the signal to the campaign's exit,
# then after resume the runs lost (never in the journal) and the runs done
# twice (in it more than once), both of which must be 0, and whether the
# final summary equals the uninterrupted campaign's (all but elapsed_s).
#
#   bench/campaign/interrupt.sh [BUILD_DIR] [RUNS] [ITERATIONS]   (default: build/release 200 20000)
#
# Runs keychurn against the campaign tests' stand-in library, which fails for
# some seeds; each stop comes once a third of the runs are in the journal.
set -euo pipefail

build=${1:-build/release}
runs=${2:-200}
iterations=${3:-20000}
campaign=$build/tools/campaign/kvo-campaign
double=$build/tests/campaign/double
for f in "$campaign" "$double/libkvo_io.so.1"; do
	[ -e "$f" ] || { echo "interrupt.sh: $f is missing; build the release preset's campaign tests first" >&2; exit 2; }
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
args=(keychurn --runs "$runs" --iterations "$iterations" --first-seed 1765785600 --lib "$double" --quiet)

# The summary without its wall time, for comparing.
outcome() { python3 -c 'import json, sys; s = json.load(open(sys.argv[1])); del s["elapsed_s"]; print(json.dumps(s, sort_keys=True))' "$1/summary.json"; }
journal_runs() {
	local n
	n=$(grep -c '"kind":"run"' "$1/journal.jsonl" 2>/dev/null) || true
	echo "${n:-0}"
}

"$campaign" "${args[@]}" --out "$tmp/reference" >/dev/null || [ $? = 1 ]
outcome "$tmp/reference" >"$tmp/reference.json"

for how in INT:group TERM:process HUP:group KILL:group; do
	sig=${how%%:*} whom=${how#*:} out=$tmp/$sig
	setsid "$campaign" "${args[@]}" --out "$out" >/dev/null 2>"$tmp/$sig.err" &
	pid=$!
	until (($(journal_runs "$out") >= runs / 3)); do sleep 0.05; done
	t0=$(date +%s.%N)
	if [ "$whom" = group ]; then kill -"$sig" -- "-$pid"; else kill -"$sig" "$pid"; fi
	rc=0
	wait "$pid" || rc=$?
	t1=$(date +%s.%N)
	done_before=$(journal_runs "$out")
	"$campaign" resume "$out" --quiet >/dev/null || [ $? = 1 ]
	read -r lost twice < <(python3 -c '
import json, sys
runs = [json.loads(l)["run"] for l in open(sys.argv[1]).read().splitlines()[1:] if "\"kind\":\"run\"" in l]
print(len(set(range(int(sys.argv[2]))) - set(runs)), len(runs) - len(set(runs)))' "$out/journal.jsonl" "$runs")
	same=no
	outcome "$out" | cmp -s - "$tmp/reference.json" && same=yes
	printf 'SIG%-4s to the %-7s: exit %3d after %.3f s, %3d of %d runs finished; resumed: %d lost, %d twice, summary as uninterrupted: %s\n' \
		"$sig" "$whom" "$rc" "$(awk "BEGIN { print $t1 - $t0 }")" "$done_before" "$runs" "$lost" "$twice" "$same"
done

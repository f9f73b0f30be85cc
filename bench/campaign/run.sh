#!/bin/bash
# kvo-campaign's overhead: N default keychurn runs (default 200) through the
# campaign against the same number started by a bare GNU parallel line, both
# on every core. Rounds alternate the two (default 2 rounds) so that a busy
# machine weighs on both alike; the best round of each is compared.
#
#   bench/campaign/run.sh [BUILD_DIR] [RUNS] [ROUNDS]   (default: build/release 200 2)
#
# Goal: the campaign takes at most 1.10 times the bare line's wall time.
set -euo pipefail

build=${1:-build/release}
runs=${2:-200}
rounds=${3:-2}
keychurn=$build/keychurn/keychurn
campaign=$build/tools/campaign/kvo-campaign
for f in "$keychurn" "$campaign"; do
	if [ ! -e "$f" ]; then
		echo "run.sh: $f is missing; build the release preset first" >&2
		exit 2
	fi
done
if ! command -v parallel > /dev/null; then
	echo "run.sh: GNU parallel is not installed (Debian: parallel)" >&2
	exit 2
fi
jobs=$(nproc)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

now() { date +%s.%N; }
bare_best=""
camp_best=""
for ((r = 1; r <= rounds; r++)); do
	t0=$(now)
	seq "$runs" | parallel --will-cite -N0 --jobs "$jobs" "$keychurn" > /dev/null
	t1=$(now)
	"$campaign" keychurn --runs "$runs" --jobs "$jobs" --quiet --out "$tmp/round$r" > "$tmp/summary$r"
	t2=$(now)
	bare=$(awk "BEGIN { print $t1 - $t0 }")
	camp=$(awk "BEGIN { print $t2 - $t1 }")
	printf 'round %d: bare parallel %.1f s, kvo-campaign %.1f s (%s)\n' "$r" "$bare" "$camp" \
		"$(head -1 "$tmp/summary$r")"
	bare_best=$(awk "BEGIN { b = \"$bare_best\"; print (b == \"\" || $bare < b) ? $bare : b }")
	camp_best=$(awk "BEGIN { b = \"$camp_best\"; print (b == \"\" || $camp < b) ? $camp : b }")
done
ratio=$(awk "BEGIN { print $camp_best / $bare_best }")
printf '%d default keychurn runs on %d cores: bare parallel %.1f s, kvo-campaign %.1f s, ratio %.3f (goal <= 1.10)\n' \
	"$runs" "$jobs" "$bare_best" "$camp_best" "$ratio"

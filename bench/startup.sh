#!/usr/bin/env bash
# Start-up benchmark of the desktop program: process start to the page's first answered bridge
# call, under Xvfb. LUMORA_EXIT_AFTER_FIRST_ANSWER makes `lumora` report that time on standard
# error and exit right after the answer; the wall time of each whole run is measured as well.
# Usage: bench/startup.sh [path/to/lumora] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
exe="$(realpath "${1:-build/lumora}")"
runs="${2:-15}"
[ -x "$exe" ] || { echo "no executable at $exe (build first)" >&2; exit 2; }

home="$(mktemp -d -t lumora-startup-XXXXXX)"
trap 'rm -rf "$home"' EXIT

# The measured loop runs inside one virtual display and one private session bus.
cat >"$home/loop.sh" <<'LOOP'
set -euo pipefail
exe="$1"; runs="$2"
"$exe" >/dev/null 2>&1 || true # warm-up: creates the data folders, fills the disk cache
for _ in $(seq "$runs"); do
  start=$(date +%s%N)
  line=$("$exe" 2>&1 >/dev/null | grep -m1 'first bridge answer after' || true)
  end=$(date +%s%N)
  ms=$(echo "$line" | sed -E 's/.*after ([0-9.]+) ms.*/\1/')
  echo "${ms:-NaN} $(( (end - start) / 1000000 ))"
done
LOOP

HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" \
XDG_STATE_HOME="$home/.local/state" XDG_CONFIG_HOME="$home/.config" \
LUMORA_EXIT_AFTER_FIRST_ANSWER=1 \
  xvfb-run -a -s "-screen 0 1440x900x24" dbus-run-session -- \
  bash "$home/loop.sh" "$exe" "$runs" 2>/dev/null | grep -E '^([0-9.]+|NaN) [0-9]+$' >"$home/results"

# A run that never answered (NaN) is a failure, not a time: it stays out of both medians.
grep -v '^NaN ' "$home/results" >"$home/answered" || true
failed=$(( runs - $(wc -l <"$home/answered") ))
median() { sort -n | awk '{a[NR]=$1} END {if (NR==0) {print "NaN"} else if (NR%2) {print a[(NR+1)/2]} else {print (a[NR/2]+a[NR/2+1])/2}}'; }
echo "runs: $(wc -l <"$home/results"), failed: $failed"
echo "start to first answered bridge call, median: $(cut -d' ' -f1 "$home/answered" | median) ms (target < 500)"
echo "whole run including exit, median: $(cut -d' ' -f2 "$home/answered" | median) ms"
echo "all (first answer ms, whole run ms):"
sed 's/^/  /' "$home/results"
if [ "$failed" -gt 0 ]; then
  echo "$failed of $runs runs gave no answer" >&2
  exit 1
fi

#!/usr/bin/env bash
# Builds the benchmark programs, runs them one after the other and holds their figures against
# the table of targets in bench/targets.txt: one line per figure, "PASS" or "MISS" for a target,
# "-" for a figure that is only reported. Exits 1 when a target is missed, a figure of the table
# is absent or a program fails; 2 on a usage or build error.
#
# Usage: scripts/bench.sh [options]
#   --preset NAME     CMake preset to build with (default dev: optimised, RelWithDebInfo)
#   --filter REGEX    run only the programs whose name matches (grep -E), e.g. 'memory|vector'
#   --bench REGEX     passed to the programs as --benchmark_filter; table lines of benchmarks
#                     left out by it are skipped, not failed
#   --no-build        run what is already built
#   --timeout SECS    longest a single program may run (default 3600)
#   --all             also print every other figure the programs reported, as "-"
#   --out DIR         keep each program's JSON and console output in DIR (default: a temporary
#                     folder, removed at the end)
# Each program runs with a private HOME and XDG folders; set LUMORA_BENCH_* variables (see the
# programs' own comments) to change the sizes some of them use.
set -euo pipefail
cd "$(dirname "$0")/.."

preset=dev
filter=.
bench_filter=
build=1
timeout_secs=3600
show_all=0
out=

usage() { sed -n '7,18p' "$0" | sed 's/^# \{0,1\}//' >&2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --preset) preset="$2"; shift 2 ;;
    --filter) filter="$2"; shift 2 ;;
    --bench) bench_filter="$2"; shift 2 ;;
    --no-build) build=0; shift ;;
    --timeout) timeout_secs="$2"; shift 2 ;;
    --all) show_all=1; shift ;;
    --out) out="$2"; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) echo "unknown option: $1" >&2; usage; exit 2 ;;
  esac
done

targets=bench/targets.txt
[ -f "$targets" ] || { echo "no $targets" >&2; exit 2; }

# The build folder of the preset, as CMakePresets.json names it.
build_dir=$(python3 -c '
import json, sys
presets = json.load(open("CMakePresets.json"))["configurePresets"]
for p in presets:
    if p["name"] == sys.argv[1]:
        print(p["binaryDir"].replace("${sourceDir}/", "")); break
else:
    sys.exit("no configure preset " + sys.argv[1])
' "$preset") || exit 2

programs=()
for src in bench/*_bench.cpp; do
  name=$(basename "$src" .cpp)
  if echo "$name" | grep -qE -- "$filter"; then programs+=("$name"); fi
done
[ ${#programs[@]} -gt 0 ] || { echo "no benchmark program matches '$filter'" >&2; exit 2; }

if [ "$build" = 1 ]; then
  echo "building ${#programs[@]} benchmark program(s) with preset $preset" >&2
  cmake --preset "$preset" >/dev/null || exit 2
  if [ "$filter" = . ]; then
    cmake --build --preset "$preset" -j 3 --target lumora_benchmarks >&2 || exit 2
  else
    cmake --build --preset "$preset" -j 3 --target "${programs[@]}" >&2 || exit 2
  fi
fi

if [ -z "$out" ]; then
  out=$(mktemp -d -t lumora-bench-XXXXXX)
  trap 'rm -rf "$out"' EXIT
else
  mkdir -p "$out"
fi

# Runs one program in a private home; its status goes to $out/NAME.status.
run_program() {
  local name="$1" exe="$build_dir/bench/$1" home
  if [ ! -x "$exe" ]; then
    echo "not built" >"$out/$name.status"
    return
  fi
  home=$(mktemp -d -t lumora-bench-home-XXXXXX)
  local args=(--benchmark_out="$out/$name.json" --benchmark_out_format=json)
  [ -n "$bench_filter" ] && args+=(--benchmark_filter="$bench_filter")
  local start=$SECONDS rc=0
  HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" \
    XDG_STATE_HOME="$home/.local/state" XDG_CONFIG_HOME="$home/.config" \
    timeout --kill-after=30 "$timeout_secs" "$exe" "${args[@]}" >"$out/$name.log" 2>&1 || rc=$?
  rm -rf "$home"
  case "$rc" in
    0) echo "ok" >"$out/$name.status" ;;
    124 | 137) echo "timed out after ${timeout_secs} s" >"$out/$name.status" ;;
    *) echo "exit status $rc" >"$out/$name.status" ;;
  esac
  echo "  $name: $(cat "$out/$name.status") ($((SECONDS - start)) s)" >&2
}

echo "running ${#programs[@]} program(s) one at a time; output in $out" >&2
for name in "${programs[@]}"; do
  run_program "$name"
done

python3 - "$targets" "$out" "$show_all" "$bench_filter" "${programs[@]}" <<'PY'
import json, os, re, statistics, sys

targets_path, out, show_all, bench_filter, programs = (
    sys.argv[1], sys.argv[2], sys.argv[3] == "1", sys.argv[4], sys.argv[5:])
TIME_SCALE = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
# Name parts that say how a benchmark was run rather than which one it is.
RUN_PARTS = re.compile(r"^(iterations:\d+|repeats:\d+|threads:\d+|min_time:.*|"
                       r"min_warmup_time:.*|manual_time|real_time|process_time)$")


def plain_name(name):
    return "/".join(p for p in name.split("/") if not RUN_PARTS.match(p))


def load(program):
    """{benchmark: [entries]} of one program's JSON, or None."""
    path = os.path.join(out, program + ".json")
    try:
        with open(path) as f:
            doc = json.load(f)
    except (OSError, ValueError):
        return None
    runs = {}
    for b in doc.get("benchmarks", []):
        if b.get("run_type", "iteration") != "iteration":
            continue
        runs.setdefault(plain_name(b.get("run_name", b["name"])), []).append(b)
    return runs


def figure(runs, bench, counter, unit):
    """(value, None) or (None, why it is missing); times converted to `unit`."""
    entries = runs.get(bench)
    if not entries:
        return None, "not reported"
    failed = [e for e in entries if e.get("error_occurred") or e.get("skipped")]
    if failed:
        return None, "error: " + failed[0].get("error_message", "skipped")
    values = []
    for e in entries:
        if counter in ("real_time", "cpu_time"):
            scale = TIME_SCALE[e.get("time_unit", "ns")] / TIME_SCALE.get(unit, 1e-9)
            values.append(e[counter] * scale)
        elif counter in e:
            values.append(float(e[counter]))
        else:
            return None, "no counter " + counter
    return statistics.median(values), None


def passes(value, cmp, limit):
    if cmp == "in":
        low, high = (float(x) for x in limit.split(".."))
        return low <= value <= high
    bound = float(limit)
    return {"<": value < bound, "<=": value <= bound, ">": value > bound,
            ">=": value >= bound}[cmp]


def fmt(value):
    return f"{value:.4g}" if abs(value) < 1e6 else f"{value:.0f}"


status = {}
for p in programs:
    try:
        status[p] = open(os.path.join(out, p + ".status")).read().strip()
    except OSError:
        status[p] = "did not run"
results = {p: load(p) for p in programs}

lines, bad, used = [], 0, set()
for p in programs:
    if status[p] != "ok":
        lines.append((f"{p}", "-", "-", f"FAIL ({status[p]})"))
        bad += 1
    elif results[p] is None:
        if bench_filter:
            continue  # none of its benchmarks matched --bench
        lines.append((f"{p}", "-", "-", "FAIL (no JSON output)"))
        bad += 1
    else:
        for bench, entries in results[p].items():
            for e in entries:
                if e.get("error_occurred") or e.get("skipped"):
                    lines.append((f"{p}/{bench}", "-", "-",
                                  f"FAIL ({e.get('error_message', 'skipped')})"))
                    bad += 1
                    used.add((p, bench))
                    break

with open(targets_path) as f:
    rows = [l.split(None, 6) for l in f if l.strip() and not l.lstrip().startswith("#")]
for row in rows:
    if len(row) < 6:
        print(f"bad line in {targets_path}: {' '.join(row)}", file=sys.stderr)
        sys.exit(2)
    program, bench, counter, cmp, limit, unit = row[:6]
    if program not in programs or results.get(program) is None:
        continue
    runs = results[program]
    label = f"{program}/{bench}:{counter}"
    parts = bench.split("//")  # "A//B": the figure of A over that of B, from the same run
    got = [figure(runs, b, counter, unit if len(parts) == 1 else "s") for b in parts]
    missing = [why for v, why in got if v is None]
    for b in parts:
        used.add((program, b))
    if missing:
        if bench_filter and all(b not in runs for b in parts):
            continue  # left out by --bench
        if any(why.startswith("error") for why in missing):
            continue  # already reported as a failed benchmark
        lines.append((label, "-", f"{cmp} {limit} {unit}", f"FAIL ({missing[0]})"))
        bad += 1
        continue
    value = got[0][0] if len(parts) == 1 else (
        got[0][0] / got[1][0] if got[1][0] else float("inf"))
    shown = f"{fmt(value)} {unit}"
    if cmp == "-":
        lines.append((label, shown, "-", "-"))
        continue
    ok = passes(value, cmp, limit)
    bad += 0 if ok else 1
    lines.append((label, shown, f"{cmp} {limit} {unit}", "PASS" if ok else "MISS"))

if show_all:
    skip = {"name", "run_name", "run_type", "family_index", "per_family_instance_index",
            "repetitions", "repetition_index", "threads", "iterations", "time_unit",
            "cpu_time", "error_occurred", "error_message", "label", "aggregate_name",
            "aggregate_unit", "skipped"}
    for p in programs:
        for bench, entries in (results[p] or {}).items():
            if (p, bench) in used:
                continue
            e = entries[-1]
            lines.append((f"{p}/{bench}:real_time", f"{fmt(e['real_time'])} {e['time_unit']}",
                          "-", "-"))
            for k, v in e.items():
                if k not in skip and k != "real_time" and isinstance(v, (int, float)):
                    lines.append((f"{p}/{bench}:{k}", fmt(float(v)), "-", "-"))

width = [max(len(l[i]) for l in lines) if lines else 0 for i in range(3)]
for l in lines:
    print(f"{l[0]:<{width[0]}}  {l[1]:>{width[1]}}  {l[2]:<{width[2]}}  {l[3]}")
verdicts = [l[3] for l in lines]
print(f"\n{verdicts.count('PASS')} passed, {verdicts.count('MISS')} missed, "
      f"{sum(v.startswith('FAIL') for v in verdicts)} failed, "
      f"{verdicts.count('-')} informative")
sys.exit(1 if bad else 0)
PY

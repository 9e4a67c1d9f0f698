#!/usr/bin/env bash
# Runs every benchmark program of the release build, then the Node benchmarks
# under bench/ (the page's load in headless Chromium), which drive the release
# build's programs with the end-to-end tests' helpers.
#
# The terminal gets one progress line per benchmark; everything the programs
# print goes to <build-dir>/bench.log (named at the start and the end). At the
# end: every line with a target ("(target …: met)" or "(target …: MISSED)"),
# the machine's load, the count of met and missed lines, the lines that miss,
# and the benchmarks that failed. A benchmark fails when it exits with an
# error, prints an error line (Google Benchmark's "ERROR OCCURRED"), or prints
# a target line without its verdict; then this script exits 1 after running
# the rest. A missed target is reported, not an error.
#
#   scripts/bench.sh [build-dir]
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
shopt -s nullglob

logs=$(mktemp -d "${TMPDIR:-/tmp}/hl-bench.XXXXXX")
trap 'rm -rf "$logs"' EXIT
log_file="$build/bench.log"
failed=()

# The machine's load averages, printed with its cores, so that a reader can
# tell noise from a regression.
load() { cut -d' ' -f1-3 /proc/loadavg; }

programs=()
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] && programs+=("$b")
done
if [ "${#programs[@]}" -eq 0 ]; then
  echo "❌ no benchmark programs in $build/bench (build with -DHL_BENCH=ON)" >&2
  exit 1
fi
node_benches=(bench/*.mjs)
have_desktop=0
[ -x "$build/bin/harborlume_desktop" ] && have_desktop=1
phases=${#programs[@]}
[ "$have_desktop" = 1 ] && phases=$((phases + ${#node_benches[@]}))

: >"$log_file"
load_at_start=$(load)
echo "== ${phases} benchmarks on $(nproc) cores, load $load_at_start (1, 5, 15 min); their output goes to $log_file"

# Runs one benchmark: one progress line here, its output into the log.
phase=0
run_one() {
  local name=$1 log="$logs/$1.log" status start
  shift
  phase=$((phase + 1))
  start=$SECONDS
  printf '▶ [%d/%d] %s … ' "$phase" "$phases" "$name"
  "$@" >"$log" 2>&1
  status=$?
  { echo "== $name (exit status $status)"; cat "$log"; } >>"$log_file"
  if [ "$status" -ne 0 ]; then
    failed+=("$name (exit status $status)")
  elif grep -q "ERROR OCCURRED" "$log"; then
    failed+=("$name (a case ended with an error)")
  fi
  printf '%d s%s\n' "$((SECONDS - start))" "$([ "$status" -eq 0 ] || echo ", failed")"
}

for b in "${programs[@]}"; do
  run_one "$(basename "$b")" "$b"
done

if [ "${#node_benches[@]}" -gt 0 ]; then
  if [ "$have_desktop" = 1 ]; then
    if (cd tests/e2e && npm run build --silent) >>"$log_file" 2>&1; then
      for b in "${node_benches[@]}"; do
        run_one "$(basename "$b" .mjs)" node "$b" "$build"
      done
    else
      failed+=("tests/e2e (its build failed, so the Node benchmarks did not run; see $log_file)")
    fi
  else
    echo "== Node benchmarks skipped: no $build/bin/harborlume_desktop"
  fi
fi

# The lines with a target, without colours; a verdict is "met" or "MISSED".
target_lines() { sed 's/\x1b\[[0-9;]*m//g' "$1" | grep -E '\(target|\(no target set\)'; }

echo "== results (the whole output: $log_file)"
met=0 missed=0
missed_lines=()
for log in "$logs"/*.log; do
  name=$(basename "$log" .log)
  unjudged=0
  while IFS= read -r line; do
    echo "$name: $line"
    if [[ "$line" =~ \(target\ [^\)]*:\ MISSED\) ]]; then
      missed=$((missed + 1))
      missed_lines+=("$name: $line")
    elif [[ "$line" =~ \(target\ [^\)]*:\ met\) ]]; then
      met=$((met + 1))
    else
      unjudged=$((unjudged + 1))
    fi
  done < <(target_lines "$log")
  [ "$unjudged" -eq 0 ] || failed+=("$name ($unjudged line(s) with a target but no verdict, met or MISSED)")
done
# Lines that say where a transfer's time went, and benchmarks that could not
# run here (the link benchmark without root or network namespaces).
sed 's/\x1b\[[0-9;]*m//g' "$logs"/*.log | grep -E '^[^:]+: (where a |the phone tool )|benchmark skipped: ' | sed 's/^/   /'
echo "== machine: $(nproc) cores, load (1, 5, 15 min) $load_at_start at the start, $(load) at the end"
if [ "$missed" -gt 0 ]; then
  echo "== targets: $((met + missed)) lines, $met met, $missed MISSED:"
  for line in "${missed_lines[@]}"; do echo "   $line"; done
else
  echo "== targets: $met lines, every one met"
fi

if [ "${#failed[@]}" -gt 0 ]; then
  echo "❌ benchmarks that failed (their output is in $log_file):" >&2
  for f in "${failed[@]}"; do echo "   $f" >&2; done
  exit 1
fi

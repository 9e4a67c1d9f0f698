#!/usr/bin/env bash
# Runs every benchmark program of the release build, then the Node benchmarks
# under bench/ (the page's load in headless Chromium), which drive the release
# build's programs with the end-to-end tests' helpers.
#
# At the end: every ratio line with its target (lines holding "(target …: met)"
# or "(target …: MISSED)", or "(no target set)"), the lines that miss, and
# the benchmarks that failed. A benchmark fails when it exits with an error or
# prints an error line (Google Benchmark's "ERROR OCCURRED"); then this script
# exits 1 after running the rest. A missed target is reported, not an error.
#
#   scripts/bench.sh [build-dir]
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
shopt -s nullglob

logs=$(mktemp -d "${TMPDIR:-/tmp}/hl-bench.XXXXXX")
trap 'rm -rf "$logs"' EXIT
failed=()

# Runs one benchmark, its output shown as it comes and kept for the summary.
run_one() {
  local name=$1 log="$logs/$1.log" status
  shift
  echo "== $name"
  "$@" 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  if [ "$status" -ne 0 ]; then
    failed+=("$name (exit status $status)")
  elif grep -q "ERROR OCCURRED" "$log"; then
    failed+=("$name (a case ended with an error)")
  fi
}

ran=0
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  run_one "$(basename "$b")" "$b"
  ran=$((ran + 1))
done
if [ "$ran" -eq 0 ]; then
  echo "❌ no benchmark programs in $build/bench (build with -DHL_BENCH=ON)" >&2
  exit 1
fi

node_benches=(bench/*.mjs)
if [ "${#node_benches[@]}" -gt 0 ]; then
  if [ -x "$build/bin/harborlume_desktop" ]; then
    if (cd tests/e2e && npm run build --silent); then
      for b in "${node_benches[@]}"; do
        run_one "$(basename "$b" .mjs)" node "$b" "$build"
      done
    else
      failed+=("tests/e2e (its build failed, so the Node benchmarks did not run)")
    fi
  else
    echo "== Node benchmarks skipped: no $build/bin/harborlume_desktop"
  fi
fi

echo "== ratios and their targets"
missed=0
for log in "$logs"/*.log; do
  name=$(basename "$log" .log)
  while IFS= read -r line; do
    echo "$name: $line"
    case "$line" in *"MISSED)"*) missed=$((missed + 1)) ;; esac
  done < <(sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -E '\(target|\(no target set\)')
done
if [ "$missed" -gt 0 ]; then
  echo "== $missed line(s) missed their targets:"
  for log in "$logs"/*.log; do
    sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -E '\(target [^)]*: MISSED\)' | sed "s|^|$(basename "$log" .log): |"
  done
else
  echo "== every line with a target met it"
fi

if [ "${#failed[@]}" -gt 0 ]; then
  echo "❌ benchmarks that failed:" >&2
  for f in "${failed[@]}"; do echo "   $f" >&2; done
  exit 1
fi

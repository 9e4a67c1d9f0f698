#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time: FUZZ_SECONDS each
# (default 60), FUZZ_JOBS targets at once (default 3). A target that crashes,
# hangs or runs out of memory is started again for the rest of its time.
# Every such input is copied into fuzz/regressions/<target>/, where `make test`
# replays it, and the run fails listing them. The growing corpora stay in the
# build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/fuzz}
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-3}

run_target() {
  local bin=$1 name=${1##*/fuzz_}
  local work="$build/fuzz-work/$name" started=$SECONDS runs=0 restarts=0 status=0
  mkdir -p "$work/corpus" "$work/artifacts" "fuzz/corpus/$name"
  local log
  while (( SECONDS - started < seconds && restarts < 20 )); do
    log="$work/log.$restarts"
    "$bin" "$work/corpus" "fuzz/corpus/$name" -max_total_time=$(( seconds - (SECONDS - started) )) \
      -timeout=10 -rss_limit_mb=2560 -malloc_limit_mb=2048 -max_len=65536 \
      -artifact_prefix="$work/artifacts/" -print_final_stats=1 >"$log" 2>&1 && status=0 || status=$?
    runs=$(( runs + $(awk '/stat::number_of_executed_units/ {s=$2} END {print s+0}' "$log") ))
    (( status == 0 )) && break
    restarts=$(( restarts + 1 ))
  done
  local found
  found=$(find "$work/artifacts" -type f | wc -l)
  if (( found > 0 )); then
    mkdir -p "fuzz/regressions/$name"
    cp -n "$work/artifacts"/* "fuzz/regressions/$name/"
  fi
  if (( runs == 0 && found == 0 )); then
    echo "$name: did not run (see $log)"
  else
    echo "$name: $runs runs in ${seconds}s, $found crash/hang inputs"
  fi
}
export -f run_target
export build seconds
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1 ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}

# Every fuzz/fuzz_<name>.cpp is a target, and a run that skips one (a build that
# did not make it) is not a run of every target.
mapfile -t targets < <(find fuzz -maxdepth 1 -type f -name 'fuzz_*.cpp' | sed 's|^fuzz/||; s|\.cpp$||' | sort)
[ "${#targets[@]}" -gt 0 ] || { echo "❌ no fuzz targets in fuzz/" >&2; exit 1; }
missing=()
for i in "${!targets[@]}"; do
  [ -x "$build/fuzzers/${targets[$i]}" ] || missing+=("${targets[$i]}")
  targets[$i]="$build/fuzzers/${targets[$i]}"
done
if (( ${#missing[@]} > 0 )); then
  echo "❌ ${#missing[@]} fuzz target(s) not built in $build/fuzzers: ${missing[*]}" >&2
  exit 1
fi
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_target "$1"' _ {} | tee "$build/fuzz-summary.txt"
if grep -q ': did not run' "$build/fuzz-summary.txt"; then
  echo "❌ fuzz target(s) that did not run: $(grep ': did not run' "$build/fuzz-summary.txt" | cut -d: -f1 | tr '\n' ' ')" >&2
  exit 1
fi
if grep -qv ' 0 crash/hang inputs' "$build/fuzz-summary.txt"; then
  echo "❌ inputs kept in fuzz/regressions/: fix them, then make test replays them" >&2
  exit 1
fi

#!/usr/bin/env bash
# Cases for bench.sh, with stand-in benchmark programs in a build folder of
# this test's own: every line with a target is gathered and counted with its
# verdict, the lines that miss are named, the programs' other output stays in
# the log file, and a benchmark that errors (or prints a target without a
# verdict) makes the run fail, after the others ran.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# bench_program <build> <name> <script body>
bench_program() {
  mkdir -p "$1/bench"
  printf '#!/usr/bin/env bash\n%s\n' "$3" > "$1/bench/$2"
  chmod +x "$1/bench/$2"
}
good="echo '⚠️ LAN connection 7 dropped'; echo 'push / baseline: 2.10 (target at most 3: met)'; echo 'open: 0.80 GB/s (target at least 1 GB/s: MISSED)'"
bench_program "$work/ok" bench_a "$good"
bench_program "$work/bad" bench_a "$good"
bench_program "$work/bad" bench_b "echo 'BM_SealedHealth/repeats:40 ERROR OCCURRED: answered 501'"
bench_program "$work/bad" bench_c "echo 'the server did not start' >&2; exit 3"
bench_program "$work/bad" bench_d "printf '\\033[mratio d: 1.00 (target at least 0.95: met)\\n'"
bench_program "$work/bad" bench_e "echo 'upload ratio 0.66 (target >= 0.80)'; echo 'page / bundle: 4.00 (no target set)'"

failed=0
fail() { echo "FAIL: $*"; failed=1; }

out=$(bash "$here/bench.sh" "$work/ok" 2>&1) && status=0 || status=$?
[ "$status" -eq 0 ] || fail "a run with no error exited $status: $out"
for line in "bench_a: push / baseline: 2.10 (target at most 3: met)" \
            "bench_a: open: 0.80 GB/s (target at least 1 GB/s: MISSED)" \
            "== targets: 2 lines, 1 met, 1 MISSED:"; do
  grep -qxF "$line" <<<"$out" || fail "the summary lacks '$line': $out"
done
[ "$(grep -c 'MISSED' <<<"$out")" -eq 3 ] || fail "the missed line is shown, counted and named once each: $out"
grep -qE '^▶ \[1/1\] bench_a … [0-9]+ s$' <<<"$out" || fail "no progress line for the benchmark: $out"
grep -qE '^== machine: [0-9]+ cores, load ' <<<"$out" || fail "the machine's load is not printed: $out"
grep -qF "dropped" <<<"$out" && fail "a program's own output reached the terminal: $out"
grep -qF "⚠️ LAN connection 7 dropped" "$work/ok/bench.log" || fail "the program's output is not in the log file"
grep -qF "$work/ok/bench.log" <<<"$out" || fail "the log file is not named: $out"

out=$(bash "$here/bench.sh" "$work/bad" 2>&1) && status=0 || status=$?
[ "$status" -eq 1 ] || fail "a run with errors exited $status, not 1"
grep -qF "bench_b (a case ended with an error)" <<<"$out" || fail "the error line is not named: $out"
grep -qF "bench_c (exit status 3)" <<<"$out" || fail "the exit status is not named: $out"
grep -qxF "bench_d: ratio d: 1.00 (target at least 0.95: met)" <<<"$out" || fail "the benchmark after the errors did not run: $out"
grep -qF "bench_e (2 line(s) with a target but no verdict, met or MISSED)" <<<"$out" || fail "a line without a verdict is not named: $out"

out=$(bash "$here/bench.sh" "$work/none" 2>&1) && status=0 || status=$?
[ "$status" -eq 1 ] || fail "a build without benchmarks exited $status, not 1"

[ "$failed" -eq 0 ] && echo "bench.sh: all cases passed"
exit "$failed"

#!/usr/bin/env bash
# Cases for bench.sh, with stand-in benchmark programs in a build folder of
# this test's own: every ratio line is gathered with its target, the lines
# that miss are named, and a benchmark that errors makes the run fail (after
# the others ran).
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
good="echo 'push / baseline: 2.10 (target at most 3: met)'; echo 'open: 0.80 GB/s (target at least 1 GB/s: MISSED)'; echo 'page / bundle: 4.00 (no target set)'"
bench_program "$work/ok" bench_a "$good"
bench_program "$work/bad" bench_a "$good"
bench_program "$work/bad" bench_b "echo 'BM_SealedHealth/repeats:40 ERROR OCCURRED: answered 501'"
bench_program "$work/bad" bench_c "echo 'the server did not start' >&2; exit 3"
bench_program "$work/bad" bench_d "printf '\\033[mratio d: 1.00 (target at least 0.95: met)\\n'"

failed=0
fail() { echo "FAIL: $*"; failed=1; }

out=$(bash "$here/bench.sh" "$work/ok" 2>&1) && status=0 || status=$?
[ "$status" -eq 0 ] || fail "a run with no error exited $status: $out"
for line in "bench_a: push / baseline: 2.10 (target at most 3: met)" \
            "bench_a: open: 0.80 GB/s (target at least 1 GB/s: MISSED)" \
            "bench_a: page / bundle: 4.00 (no target set)" \
            "== 1 line(s) missed their targets:"; do
  grep -qxF "$line" <<<"$out" || fail "the summary lacks '$line': $out"
done
[ "$(grep -c 'MISSED' <<<"$out")" -eq 3 ] || fail "the missed line is shown, gathered and named once each: $out"

out=$(bash "$here/bench.sh" "$work/bad" 2>&1) && status=0 || status=$?
[ "$status" -eq 1 ] || fail "a run with errors exited $status, not 1"
grep -qF "bench_b (a case ended with an error)" <<<"$out" || fail "the error line is not named: $out"
grep -qF "bench_c (exit status 3)" <<<"$out" || fail "the exit status is not named: $out"
grep -qxF "bench_d: ratio d: 1.00 (target at least 0.95: met)" <<<"$out" || fail "the benchmark after the errors did not run: $out"

out=$(bash "$here/bench.sh" "$work/none" 2>&1) && status=0 || status=$?
[ "$status" -eq 1 ] || fail "a build without benchmarks exited $status, not 1"

[ "$failed" -eq 0 ] && echo "bench.sh: all cases passed"
exit "$failed"

#!/usr/bin/env bash
# Cases for fuzz.sh, in a source tree and build folder of this test's own with
# stand-in fuzz programs: every fuzz/fuzz_<name>.cpp must have its program, a
# missing one fails the run before anything runs, and a program that never
# gets to run an input fails it too.
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree=$work/tree
mkdir -p "$tree/scripts" "$tree/fuzz"
cp "$(dirname "$0")/fuzz.sh" "$tree/scripts/"
touch "$tree/fuzz/fuzz_alpha.cpp" "$tree/fuzz/fuzz_beta.cpp" "$tree/fuzz/coverage_shim.cpp"

# fuzzer <build> <name> <script body>
fuzzer() {
  mkdir -p "$1/fuzzers"
  printf '#!/usr/bin/env bash\n%s\n' "$3" > "$1/fuzzers/fuzz_$2"
  chmod +x "$1/fuzzers/fuzz_$2"
}
runs="echo 'stat::number_of_executed_units: 42'"
fuzzer "$tree/build/one" alpha "$runs"
fuzzer "$tree/build/both" alpha "$runs"
fuzzer "$tree/build/both" beta "$runs"
fuzzer "$tree/build/dead" alpha "$runs"
fuzzer "$tree/build/dead" beta "echo 'cannot open shared object' >&2; exit 127"

failed=0
fail() { echo "FAIL: $*"; failed=1; }
run() { (cd "$tree" && FUZZ_SECONDS=1 bash scripts/fuzz.sh "build/$1" 2>&1); }

out=$(run both) && status=0 || status=$?
[ "$status" -eq 0 ] || fail "a build with every target exited $status: $out"
for line in "alpha: 42 runs in 1s, 0 crash/hang inputs" "beta: 42 runs in 1s, 0 crash/hang inputs"; do
  grep -qxF "$line" <<<"$out" || fail "the summary lacks '$line': $out"
done

out=$(run one) && status=0 || status=$?
[ "$status" -eq 1 ] || fail "a build without fuzz_beta exited $status, not 1: $out"
grep -qF "1 fuzz target(s) not built in build/one/fuzzers: fuzz_beta" <<<"$out" || fail "the missing target is not named: $out"
grep -qF "alpha:" <<<"$out" && fail "targets ran although one was missing: $out"

out=$(run dead) && status=0 || status=$?
[ "$status" -eq 1 ] || fail "a target that never ran exited $status, not 1: $out"
grep -qF "beta: did not run" <<<"$out" || fail "the target that did not run is not named: $out"
grep -qxF "alpha: 42 runs in 1s, 0 crash/hang inputs" <<<"$out" || fail "the other target did not run: $out"

[ "$failed" -eq 0 ] && echo "fuzz.sh: all cases passed"
exit "$failed"

#!/usr/bin/env bash
# Runs every benchmark program of the release build, then the Node benchmarks
# under bench/ (the page's load in headless Chromium), which drive the release
# build's programs with the end-to-end tests' helpers.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
shopt -s nullglob
for b in "$build"/bench/bench_*; do
  echo "== $(basename "$b")"
  "$b"
done
node_benches=(bench/*.mjs)
if [ "${#node_benches[@]}" -gt 0 ]; then
  (cd tests/e2e && npm run build --silent)
  for b in "${node_benches[@]}"; do
    echo "== $(basename "$b" .mjs)"
    node "$b" "$build"
  done
fi

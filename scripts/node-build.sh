#!/usr/bin/env bash
# Builds (npm run build) each Node folder named whose output is missing or
# older than its sources; a folder whose dist/ is newer than everything it is
# built from is left alone, so a run with nothing changed starts at once.
#
#   scripts/node-build.sh <folder>...
set -euo pipefail
cd "$(dirname "$0")/.."
for dir in "$@"; do
  [ -f "$dir/package.json" ] || continue
  stamp="$dir/dist/.hl-built"
  if [ -f "$stamp" ] && [ -z "$(find "$dir/src" "$dir/package.json" "$dir/tsconfig.json" \
        "$dir/node_modules/.hl-installed" -newer "$stamp" -print -quit 2>/dev/null)" ]; then
    continue
  fi
  (cd "$dir" && npm run build --silent)
  touch "$stamp"
done

#!/usr/bin/env bash
# Cases for node-build.sh: a folder is built when its output is missing or a
# source is newer than the last build, and left alone otherwise.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tool/src"
printf '{"name":"t","version":"0.0.0","private":true,"scripts":{"build":"mkdir -p dist && echo built >> ran.txt"}}\n' > "$work/tool/package.json"
echo '{}' > "$work/tool/tsconfig.json"
echo 'export {};' > "$work/tool/src/a.ts"

failed=0
builds() { [ -f "$work/tool/ran.txt" ] && wc -l < "$work/tool/ran.txt" | tr -d ' ' || echo 0; }
check() {  # check <what> <expected number of builds so far>
  bash "$here/node-build.sh" "$work/tool" >/dev/null
  [ "$(builds)" = "$2" ] || { echo "FAIL: $1: $(builds) builds, expected $2"; failed=1; }
}
check "no output yet" 1
check "nothing changed" 1
touch -d '2 seconds ago' "$work/tool/dist/.hl-built"; touch "$work/tool/src/a.ts"
check "a source changed" 2
check "nothing changed since" 2
[ "$failed" -eq 0 ] && echo "node-build.sh: all cases passed"
exit "$failed"

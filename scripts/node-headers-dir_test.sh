#!/usr/bin/env bash
# Cases for node-headers-dir.sh: a headers folder is named only when it is the
# running Node's own.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
IFS=. read -r major minor patch < <(node -p process.versions.node)

# make_root <name> <major> <minor> <patch> [no-gypi]
make_root() {
  mkdir -p "$work/$1/include/node"
  printf '#define NODE_MAJOR_VERSION %s\n#define NODE_MINOR_VERSION %s\n#define NODE_PATCH_VERSION %s\n' \
    "$2" "$3" "$4" > "$work/$1/include/node/node_version.h"
  [ "${5:-}" = no-gypi ] || : > "$work/$1/include/node/common.gypi"
}
make_root own "$major" "$minor" "$patch"
make_root other-major $((major - 2)) "$minor" "$patch"
make_root other-patch "$major" "$minor" $((patch + 1))
make_root no-gypi "$major" "$minor" "$patch" no-gypi

failed=0
check() {  # check <root> <expected output>
  local got
  got=$(bash "$here/node-headers-dir.sh" "$1" 2>/dev/null) || got=""
  if [ "$got" != "$2" ]; then echo "FAIL: $1 gave '$got', expected '$2'"; failed=1; fi
}
check "$work/own" "$work/own"
check "$work/other-major" ""
check "$work/other-patch" ""
check "$work/no-gypi" ""
check "$work/absent" ""
[ "$failed" = 0 ] && echo "node-headers-dir: all cases pass"
exit "$failed"

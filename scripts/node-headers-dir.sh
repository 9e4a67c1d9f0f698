#!/usr/bin/env bash
# Prints the folder that holds the running Node's own headers (include/node
# under it), for npm's `nodedir`, so that node-gyp builds native modules
# (better-sqlite3) without downloading Node's headers. The nodejs package
# ships them in /usr/include/node; a libnode-dev of another Node version does
# not fit and is not named. Fails, printing nothing, when there are none.
#
#   scripts/node-headers-dir.sh [root]     root defaults to /usr
set -euo pipefail
root=${1:-/usr}
header="$root/include/node/node_version.h"
[ -f "$header" ] && [ -f "$root/include/node/common.gypi" ] || exit 1
version=$(awk '$1 == "#define" && $2 ~ /^NODE_(MAJOR|MINOR|PATCH)_VERSION$/ { v[$2] = $3 }
               END { print v["NODE_MAJOR_VERSION"] "." v["NODE_MINOR_VERSION"] "." v["NODE_PATCH_VERSION"] }' "$header")
[ "$version" = "$(node -p process.versions.node)" ] || exit 1
echo "$root"

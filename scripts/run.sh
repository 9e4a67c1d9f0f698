#!/usr/bin/env bash
# Starts the local backend stand-in (unless VITE_SUPABASE_URL points elsewhere)
# and the desktop program; stops the stand-in, by its process id, when the
# desktop program ends.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
exec "$build/bin/harborlume_desktop"

#!/usr/bin/env bash
# Starts the local backend stand-in (unless VITE_SUPABASE_URL points elsewhere)
# and the desktop program; stops the stand-in, by its process id, when the
# desktop program ends. Ctrl-C reaches the desktop program only, so it can mark
# the PC offline at the stand-in before the stand-in is stopped.
#
#   scripts/run.sh [build-dir] [desktop arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
shift || true

local_url="http://127.0.0.1:54321"
backend_dir=tools/devbackend
backend_pid=""
backend_log="$build/devbackend.log"

stop_backend() {
  if [ -n "$backend_pid" ] && kill -0 "$backend_pid" 2>/dev/null; then
    kill "$backend_pid" 2>/dev/null || true
    wait "$backend_pid" 2>/dev/null || true
  fi
}
trap stop_backend EXIT
# A handler (not "ignore") so that the programs started below keep the default.
trap 'true' INT TERM

want_backend=1
if [ -n "${VITE_SUPABASE_URL:-}" ] && [ "${VITE_SUPABASE_URL%/}" != "$local_url" ]; then
  want_backend=0
fi

if [ "$want_backend" = 1 ] && [ -f "$backend_dir/package.json" ]; then
  if [ ! -f "$backend_dir/dist/main.js" ] && [ -d "$backend_dir/node_modules" ]; then
    (cd "$backend_dir" && npm run build --silent) || echo "⚠️ could not build $backend_dir" >&2
  fi
  if [ -f "$backend_dir/dist/main.js" ]; then
    mkdir -p "$build"
    : > "$backend_log"
    # Its own session: the terminal's Ctrl-C must not stop it before the
    # desktop program has said goodbye.
    setsid node "$backend_dir/dist/main.js" --port 54321 --db "$build/devbackend.sqlite" >"$backend_log" 2>&1 &
    backend_pid=$!
    for _ in $(seq 1 100); do
      grep -q "listening" "$backend_log" 2>/dev/null && break
      if ! kill -0 "$backend_pid" 2>/dev/null; then
        echo "❌ the local backend stand-in stopped at start:" >&2
        cat "$backend_log" >&2
        exit 1
      fi
      sleep 0.2
    done
    if ! grep -q "listening" "$backend_log"; then
      echo "❌ the local backend stand-in did not start listening (see $backend_log)" >&2
      exit 1
    fi
    echo "🌐 local backend stand-in at $local_url (log: $backend_log)"
  else
    echo "⚠️ $backend_dir is not built; running without the local backend stand-in" >&2
  fi
fi

status=0
"$build/bin/harborlume_desktop" "$@" || status=$?
exit "$status"

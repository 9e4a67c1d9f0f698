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
feed_url="http://127.0.0.1:54322"
feed_pid=""
feed_log="$build/update-site.log"

stop_by_pid() {
  if [ -n "$1" ] && kill -0 "$1" 2>/dev/null; then
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
  fi
}
stop_backend() {
  stop_by_pid "$backend_pid"
  stop_by_pid "$feed_pid"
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

# The update site's stand-in (unless HL_UPDATE_SITE points elsewhere): the
# release feeds and installers of $build/update-site; without a published
# release the program is up to date.
if [ -z "${HL_UPDATE_SITE:-}" ] && [ -f "$backend_dir/dist/feed_main.js" ]; then
  mkdir -p "$build/update-site/files"
  : > "$feed_log"
  setsid node "$backend_dir/dist/feed_main.js" --port 54322 --dir "$build/update-site" >"$feed_log" 2>&1 &
  feed_pid=$!
  for _ in $(seq 1 50); do
    grep -q "listening" "$feed_log" 2>/dev/null && break
    kill -0 "$feed_pid" 2>/dev/null || break
    sleep 0.2
  done
  if grep -q "listening" "$feed_log"; then
    echo "🌐 update site stand-in at $feed_url (releases: $build/update-site)"
  else
    echo "⚠️ the update site stand-in did not start (see $feed_log); update checks will fail" >&2
  fi
fi

# In a desktop session the opener hands folders to xdg-open; elsewhere it
# only records them in the action journal.
if [ -z "${HL_OPENER:-}" ] && { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; } && command -v xdg-open >/dev/null; then
  export HL_OPENER=xdg-open
fi

status=0
"$build/bin/harborlume_desktop" "$@" || status=$?
exit "$status"

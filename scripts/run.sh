#!/usr/bin/env bash
# Starts the local backend stand-in (unless VITE_SUPABASE_URL points elsewhere)
# and the desktop program; stops the stand-in, by its process id, when the
# desktop program ends. Ctrl-C reaches the desktop program only, so it can mark
# the PC offline at the stand-in before the stand-in is stopped.
#
# A second run while one runs uses the stand-ins already there (their logs are
# left as they are) and the desktop program hands its arguments to the running
# copy, as a second start of the program always does.
#
# Under `make run` the machine-wide folders (HL_PROGRAMDATA for the service
# manager and the helper's state, HL_PROGRAMFILES for the helper's install)
# default to ~/.hl-machine, a folder of the user's own, so that a run never
# installs into /opt or /var/lib; the program's own defaults stay the real ones.
#
#   scripts/run.sh [build-dir] [desktop arguments...]
#
# HL_RUN_DIR (default: the build folder) holds the stand-ins' logs and data
# (each start keeps the log of the one before as <log>.1);
# HL_RUN_BACKEND_PORT and HL_RUN_FEED_PORT (54321, 54322) their ports.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
shift || true

backend_port=${HL_RUN_BACKEND_PORT:-54321}
feed_port=${HL_RUN_FEED_PORT:-54322}
run_dir=${HL_RUN_DIR:-$build}
local_url="http://127.0.0.1:$backend_port"
backend_dir=tools/devbackend
backend_pid=""
backend_log="$run_dir/devbackend.log"
feed_url="http://127.0.0.1:$feed_port"
feed_pid=""
feed_log="$run_dir/update-site.log"

# The log of a stand-in this run starts: the earlier run's is kept beside it.
fresh_log() {
  [ -f "$1" ] && mv -f -- "$1" "$1.1"
  : >"$1"
}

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

# Whether something listens on a loopback port.
port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Who listens on a loopback port, in words: the program and its process id
# when it is one of this user's (the kernel shows no other account's).
port_holder() {
  local who
  who=$(ss -Hltnp "sport = :$1" 2>/dev/null | sed -n 's/.*users:(("\([^"]*\)",pid=\([0-9]*\).*/\1 (process \2)/p' | head -n 1)
  if [ -n "$who" ]; then echo "$who"; else echo "a program of another account"; fi
}

# What answers on the port: "ours" (the stand-in of this repository, by its
# answers), "other", or "free".
backend_at() {
  port_taken "$1" || { echo free; return; }
  if curl -s --max-time 2 "http://127.0.0.1:$1/" 2>/dev/null | grep -q '"PGRST125"'; then echo ours; else echo other; fi
}
feed_at() {
  port_taken "$1" || { echo free; return; }
  if [ "$(curl -s --max-time 2 "http://127.0.0.1:$1/__requests" 2>/dev/null | head -c 1)" = "[" ]; then echo ours; else echo other; fi
}

# A desktop program of this user already runs (its page bridge file names a
# live process of it): this run only hands over, so it starts no stand-in of
# its own, which would end with it.
desktop_running() {
  local file="${XDG_CONFIG_HOME:-$HOME/.config}/Harborlume/page-bridge.json" pid
  [ -f "$file" ] || return 1
  pid=$(sed -n 's/.*"pid"[[:space:]]*:[[:space:]]*\([0-9][0-9]*\).*/\1/p' "$file" | head -n 1)
  [ -n "$pid" ] && [ "$(basename "$(readlink "/proc/$pid/exe" 2>/dev/null)")" = harborlume_desktop ]
}

# The machine-wide folders of this run (see above).
if [ -n "${HOME:-}" ] && [ "${HOME#/}" != "$HOME" ]; then
  export HL_PROGRAMDATA="${HL_PROGRAMDATA:-$HOME/.hl-machine}"
  export HL_PROGRAMFILES="${HL_PROGRAMFILES:-$HL_PROGRAMDATA/programs}"
fi

handing_over=0
desktop_running && handing_over=1

want_backend=1
if [ -n "${VITE_SUPABASE_URL:-}" ] && [ "${VITE_SUPABASE_URL%/}" != "$local_url" ]; then
  want_backend=0
fi

if [ "$want_backend" = 1 ] && [ -f "$backend_dir/package.json" ]; then
  case "$(backend_at "$backend_port")" in
    ours)
      echo "🌐 local backend stand-in already running at $local_url (started by an earlier run; log: $backend_log)"
      ;;
    other)
      echo "❌ 127.0.0.1:$backend_port is taken by $(port_holder "$backend_port"), which is not the local backend stand-in;" \
           "stop it, or start the stand-in on another port with HL_RUN_BACKEND_PORT=<port> make run" \
           "(then give the tools --backend http://127.0.0.1:<port>), or set VITE_SUPABASE_URL to the backend to use" >&2
      exit 1
      ;;
    free)
      if [ "$handing_over" = 1 ]; then
        echo "⚠️ the running desktop program has no local backend stand-in at $local_url" >&2
      else
        if [ ! -f "$backend_dir/dist/main.js" ] && [ -d "$backend_dir/node_modules" ]; then
          (cd "$backend_dir" && npm run build --silent) || echo "⚠️ could not build $backend_dir" >&2
        fi
        if [ -f "$backend_dir/dist/main.js" ]; then
          mkdir -p "$run_dir"
          fresh_log "$backend_log"
          # Its own session: the terminal's Ctrl-C must not stop it before the
          # desktop program has said goodbye.
          setsid node "$backend_dir/dist/main.js" --port "$backend_port" --db "$run_dir/devbackend.sqlite" >"$backend_log" 2>&1 &
          backend_pid=$!
          for _ in $(seq 1 100); do
            grep -q "listening" "$backend_log" 2>/dev/null && break
            if ! kill -0 "$backend_pid" 2>/dev/null; then
              echo "❌ the local backend stand-in stopped at start:" >&2
              cat "$backend_log" >&2
              exit 1
            fi
            sleep 0.1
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
      ;;
  esac
  # Another port: the program and the helper it starts are told of it.
  if [ "$backend_port" != 54321 ]; then
    export VITE_SUPABASE_URL="$local_url"
    export HL_HELPER_API_BASE="${HL_HELPER_API_BASE:-$local_url}"
  fi
fi

# The update site's stand-in (unless HL_UPDATE_SITE points elsewhere): the
# release feeds and installers of $run_dir/update-site; without a published
# release the program is up to date.
if [ -z "${HL_UPDATE_SITE:-}" ] && [ -f "$backend_dir/dist/feed_main.js" ]; then
  case "$(feed_at "$feed_port")" in
    ours)
      echo "🌐 update site stand-in already running at $feed_url"
      ;;
    other)
      echo "⚠️ 127.0.0.1:$feed_port is taken by another program; update checks will fail" >&2
      ;;
    free)
      if [ "$handing_over" = 0 ]; then
        mkdir -p "$run_dir/update-site/files"
        fresh_log "$feed_log"
        setsid node "$backend_dir/dist/feed_main.js" --port "$feed_port" --dir "$run_dir/update-site" >"$feed_log" 2>&1 &
        feed_pid=$!
        for _ in $(seq 1 50); do
          grep -q "listening" "$feed_log" 2>/dev/null && break
          kill -0 "$feed_pid" 2>/dev/null || break
          sleep 0.1
        done
        if grep -q "listening" "$feed_log"; then
          echo "🌐 update site stand-in at $feed_url (releases: $run_dir/update-site)"
        else
          echo "⚠️ the update site stand-in did not start (see $feed_log); update checks will fail" >&2
        fi
      fi
      ;;
  esac
  [ "$feed_port" = 54322 ] || export HL_UPDATE_SITE="$feed_url"
fi

# In a desktop session the opener hands folders to xdg-open; elsewhere it
# only records them in the action journal.
if [ -z "${HL_OPENER:-}" ] && { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; } && command -v xdg-open >/dev/null; then
  export HL_OPENER=xdg-open
fi

# This is the reader's own machine: the phone's PC words act on it (the start
# line "🖥️ PC actions: …" names the services), shutdown and restart included.
if [ "${HL_PC_ACTIONS:-}" != journal ]; then
  echo "ℹ️ the phone's lock, media, volume and power words act on this PC; HL_PC_ACTIONS=journal keeps them in host-actions.log"
fi

status=0
"$build/bin/harborlume_desktop" "$@" || status=$?
exit "$status"

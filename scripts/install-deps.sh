#!/usr/bin/env bash
# Installs, idempotently, every Debian and npm package the build, the programs and
# the tests need. Safe to run again: it only installs what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

DEBS=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev nlohmann-json3-dev libssl-dev libcurl4-openssl-dev
  libavahi-client-dev avahi-daemon avahi-utils dbus dbus-daemon
  libglib2.0-dev libnotify-dev libbrotli-dev libstb-dev libwebp-dev libtiff-dev libopenexr-dev
  libpng-dev libjpeg62-turbo-dev    # the PNG and JPEG decoders
  portaudio19-dev                 # sound output of screen mirroring
  libgtest-dev libgmock-dev googletest libbenchmark-dev libclang-rt-14-dev
  python3 python3-gi gir1.2-glib-2.0 curl minisign iproute2
  gir1.2-gtk-3.0                  # the window test's drag source: a small GTK window that offers a file
  webp chromium                   # the page's pictures; the page tests' browser
  ffmpeg                          # the mirror tests encode their H.264 clip from a generated pattern
  chromium                        # the window: an app window of Chromium, driven over DevTools
  xvfb x11-utils imagemagick      # its end-to-end test: a display of its own, the window list, a screenshot
  libayatana-appindicator3-dev    # the tray icon (a StatusNotifierItem; GTK 3 beneath)
  libglib2.0-bin xdotool          # the tray's test clicks its menu over D-Bus (gdbus), opens a link (gio), moves the window
  libpulse-dev                    # the default output's volume and mute (PulseAudio's client library; PipeWire serves it too)
  pulseaudio pulseaudio-utils     # the volume tests: a sound server of their own with a null sink, read back with pactl
  mpv mpv-mpris playerctl         # the media tests: a real player on MPRIS, read back with playerctl
  strace                          # the ordinary-day test holds the program inside a write of a state file to kill it there
  libgtk-3-dev xclip              # the desktop clipboard (GTK 3); its tests read and write it under Xvfb with xclip
  vde2                            # the link benchmark: an emulated Wi-Fi between two network namespaces (vde_switch, wirefilter)
)
# The page's fonts: one list, which the browser tests read too.
mapfile -t PAGE_FONTS < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' -e '/^$/d' scripts/page-fonts.txt)
DEBS+=("${PAGE_FONTS[@]}")

# One query for all of them (a query per package costs a second at every run).
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${DEBS[@]}" 2>/dev/null | awk '/ install ok installed$/ {print $1}' || true)
missing=()
for p in "${DEBS[@]}"; do
  grep -qxF "$p" <<<"$installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node 20 and npm come with the base machine; without them there is nothing to
# run the test peers with, so say so plainly.
command -v node >/dev/null && command -v npm >/dev/null || {
  echo "❌ node and npm are needed (Node 20)" >&2; exit 1; }

# better-sqlite3 is compiled by node-gyp, which downloads Node's headers unless
# npm names a folder that holds them: name the system's when npm names none.
# Asked only when a folder is to be installed (npm takes a while to answer).
nodedir_checked=0
choose_nodedir() {
  [ "$nodedir_checked" = 0 ] || return 0
  nodedir_checked=1
  if [ -z "${npm_config_nodedir:-}" ] && [ "$(npm config get nodedir 2>/dev/null)" = "undefined" ]; then
    local headers
    if headers=$(bash scripts/node-headers-dir.sh); then export npm_config_nodedir="$headers"; fi
  fi
}

# Node packages of the test peers and the page: each folder with a package.json
# gets `npm ci` (or `npm install` without a lock file) when its node_modules is
# missing or older than its lock file. The lock files pin every version and its
# digest, so what npm's cache already holds is taken from it without asking the
# registry again: a machine whose cache is filled installs with no network at all.
NPM_FLAGS=(--no-audit --no-fund --prefer-offline --loglevel=error)
for dir in tools/phone tools/devbackend tools/bridge tests/e2e ui; do
  [ -f "$dir/package.json" ] || continue
  stamp="$dir/node_modules/.hl-installed"
  lock="$dir/package-lock.json"
  if [ ! -f "$stamp" ] || { [ -f "$lock" ] && [ "$lock" -nt "$stamp" ]; } || [ "$dir/package.json" -nt "$stamp" ]; then
    choose_nodedir
    if [ -f "$lock" ]; then
      (cd "$dir" && npm ci "${NPM_FLAGS[@]}")
    else
      (cd "$dir" && npm install "${NPM_FLAGS[@]}")
    fi
    touch "$stamp"
  fi
done

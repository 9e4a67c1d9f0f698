#!/usr/bin/env bash
# Removes what the desktop program registers with this user's desktop, all of
# which names the program by its path in a build folder and so outlives the
# clone: the harborlume:// handler (harborlume.desktop and its line in
# mimeapps.list), "Send with Harborlume" (harborlume-send.desktop) and the
# launch-at-login entry. The program's data and settings are left alone; its
# next start registers it again.
#
#   scripts/forget-desktop-entries.sh
set -euo pipefail
data=${XDG_DATA_HOME:-$HOME/.local/share}
config=${XDG_CONFIG_HOME:-$HOME/.config}

for f in "$data/applications/harborlume.desktop" "$data/applications/harborlume-send.desktop" \
         "$config/autostart/harborlume.desktop"; do
  if [ -f "$f" ]; then
    rm -f -- "$f"
    echo "removed $f"
  fi
done

# Only the scheme's own line; every other default stays as it is.
mimeapps="$config/mimeapps.list"
if [ -f "$mimeapps" ] && grep -q '^x-scheme-handler/harborlume=' "$mimeapps"; then
  tmp=$(mktemp "$mimeapps.XXXXXX")
  grep -v '^x-scheme-handler/harborlume=' "$mimeapps" >"$tmp" || true
  chmod --reference="$mimeapps" "$tmp"
  mv -f -- "$tmp" "$mimeapps"
  echo "removed the harborlume:// default from $mimeapps"
fi

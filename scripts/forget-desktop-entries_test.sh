#!/usr/bin/env bash
# forget-desktop-entries.sh in a home of this test's own: the program's
# entries go, the user's other entries and defaults stay, and a second run
# finds nothing to do.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/.local/share/applications" "$home/.config/autostart"
for f in .local/share/applications/harborlume.desktop .local/share/applications/harborlume-send.desktop \
         .local/share/applications/other.desktop .config/autostart/harborlume.desktop .config/autostart/other.desktop; do
  echo "[Desktop Entry]" >"$home/$f"
done
printf '[Default Applications]\ntext/html=firefox.desktop;\nx-scheme-handler/harborlume=harborlume.desktop;\n\n[Added Associations]\ntext/plain=gedit.desktop;\n' \
  >"$home/.config/mimeapps.list"

failed=0
fail() { echo "FAIL: $*"; failed=1; }
run() { env -u XDG_DATA_HOME -u XDG_CONFIG_HOME HOME="$home" bash "$here/forget-desktop-entries.sh"; }

out=$(run)
for f in .local/share/applications/harborlume.desktop .local/share/applications/harborlume-send.desktop .config/autostart/harborlume.desktop; do
  [ ! -e "$home/$f" ] || fail "$f is still there"
  grep -qF "removed $home/$f" <<<"$out" || fail "the removal of $f is not said: $out"
done
for f in .local/share/applications/other.desktop .config/autostart/other.desktop; do
  [ -e "$home/$f" ] || fail "$f, not the program's, was removed"
done
want=$(printf '[Default Applications]\ntext/html=firefox.desktop;\n\n[Added Associations]\ntext/plain=gedit.desktop;')
[ "$(cat "$home/.config/mimeapps.list")" = "$want" ] || fail "mimeapps.list is not the same but the scheme's line: $(cat "$home/.config/mimeapps.list")"
[ -z "$(run)" ] || fail "a second run did something"

[ "$failed" -eq 0 ] && echo "forget-desktop-entries.sh: all cases passed"
exit "$failed"

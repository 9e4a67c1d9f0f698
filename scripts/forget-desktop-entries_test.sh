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

# The registry file's Explorer entries name the program too: a file that holds
# only them goes with its lock and folder; another key keeps the file. A
# [Default Applications] left empty goes with the scheme's line.
registry="$home/.local/share/hl-registry/HKEY_CURRENT_USER.json"
# The program's keys as it writes them; with "other", a key of another program's too.
registry_file() {
  mkdir -p "$(dirname "$registry")"
  python3 - "$registry" "$1" <<'EOF'
import json, sys
keys = {
    "Software\\Classes\\*\\shell\\Harborlume": {"": {"type": "REG_SZ", "data": "Send with Harborlume"}},
    "Software\\Classes\\*\\shell\\Harborlume\\command": {"": {"type": "REG_SZ", "data": '"/old/clone/harborlume_desktop" "%1"'}},
    "Software\\Classes\\Directory\\shell\\Harborlume": {},
}
if sys.argv[2] == "other":
    keys["Software\\Other"] = {"x": {"type": "REG_SZ", "data": "y"}}
json.dump({"keys": keys}, open(sys.argv[1], "w"), indent=2)
EOF
}
registry_file ours
: >"$registry.lock"
printf '[Default Applications]\nx-scheme-handler/harborlume=harborlume.desktop;\n\n[Added Associations]\ntext/plain=gedit.desktop;\n' \
  >"$home/.config/mimeapps.list"
out=$(run)
[ ! -e "$registry" ] && [ ! -e "$registry.lock" ] && [ ! -e "$(dirname "$registry")" ] || fail "the registry file of Harborlume's entries alone is still there"
grep -qF "removed $registry" <<<"$out" || fail "the registry file's removal is not said: $out"
want=$(printf '[Added Associations]\ntext/plain=gedit.desktop;')
[ "$(cat "$home/.config/mimeapps.list")" = "$want" ] || fail "an empty [Default Applications] stayed: $(cat "$home/.config/mimeapps.list")"

registry_file other
run >/dev/null
kept=$(python3 -c 'import json,sys; print(" ".join(sorted(json.load(open(sys.argv[1]))["keys"])))' "$registry")
[ "$kept" = 'Software\Other' ] || fail "the registry file does not keep just the other key: $kept"
[ "$(stat -c %a "$registry")" = 600 ] || fail "the registry file is not the user's alone"
[ -z "$(run)" ] || fail "a second run with another key did something"

[ "$failed" -eq 0 ] && echo "forget-desktop-entries.sh: all cases passed"
exit "$failed"

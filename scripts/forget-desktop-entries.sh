#!/usr/bin/env bash
# Removes what the desktop program registers with this user's desktop, all of
# which names the program by its path in a build folder and so outlives the
# clone: the harborlume:// handler (harborlume.desktop and its line in
# mimeapps.list, with the [Default Applications] header when nothing else is
# left under it), "Send with Harborlume" (harborlume-send.desktop), the
# launch-at-login entry and the Explorer entries in the file that stands for
# the user's registry (hl-registry/HKEY_CURRENT_USER.json, removed once it
# holds nothing else). The program's data and settings are left alone; its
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

# Only the scheme's own line; every other default stays as it is. A
# [Default Applications] section left with no line is dropped with it.
mimeapps="$config/mimeapps.list"
if [ -f "$mimeapps" ] && grep -q '^x-scheme-handler/harborlume=' "$mimeapps"; then
  tmp=$(mktemp "$mimeapps.XXXXXX")
  python3 - "$mimeapps" >"$tmp" <<'EOF'
import sys

lines = open(sys.argv[1], encoding="utf-8", errors="surrogateescape").read().split("\n")
if lines and lines[-1] == "":
    lines.pop()
lines = [l for l in lines if not l.startswith("x-scheme-handler/harborlume=")]
out, i = [], 0
while i < len(lines):
    if lines[i] == "[Default Applications]":
        j = i + 1
        while j < len(lines) and not lines[j].startswith("["):
            j += 1
        if all(not l.strip() for l in lines[i + 1:j]):
            i = j
            continue
    out.append(lines[i])
    i += 1
while out and not out[-1].strip():
    out.pop()
sys.stdout.write("".join(l + "\n" for l in out))
EOF
  chmod --reference="$mimeapps" "$tmp"
  mv -f -- "$tmp" "$mimeapps"
  echo "removed the harborlume:// default from $mimeapps"
fi

# The Explorer entries name the program too. Only Harborlume's keys go; a
# file that holds nothing else goes with its lock file and folder.
registry="$data/hl-registry/HKEY_CURRENT_USER.json"
if [ -f "$registry" ]; then
  left=$(python3 - "$registry" <<'EOF'
import json, os, sys

path = sys.argv[1]
ours = ("software\\classes\\*\\shell\\harborlume", "software\\classes\\directory\\shell\\harborlume")
try:
    doc = json.load(open(path, encoding="utf-8"))
    keys = doc["keys"]
    assert isinstance(keys, dict)
except Exception:
    print("damaged")
    sys.exit(0)
kept = {k: v for k, v in keys.items()
        if not any(k.lower() == o or k.lower().startswith(o + "\\") for o in ours)}
if kept == keys:
    print("unchanged" if kept else "empty")
elif kept:
    doc["keys"] = kept
    tmp = path + ".forget-tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(doc, f, indent=2)
        f.write("\n")
    os.chmod(tmp, 0o600)
    os.replace(tmp, path)
    print("kept")
else:
    print("empty")
EOF
)
  case "$left" in
    empty)
      rm -f -- "$registry" "$registry.lock"
      rmdir -- "$data/hl-registry" 2>/dev/null || true
      echo "removed $registry" ;;
    kept) echo "removed the Harborlume entries from $registry" ;;
    damaged) echo "left $registry as it is: it is not a registry file this program wrote" >&2 ;;
  esac
fi

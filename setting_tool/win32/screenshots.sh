#!/usr/bin/env bash
# Takes the documentation's pictures of KivSettingTool.exe (docs/screenshots/windows-settings-*.png)
# from the real program under Wine, through the settings part of the Windows stage, in a Wine
# prefix of its own. Needs the cross-built program: scripts/cross-build.sh 2 KivSettingTool.
# Usage: setting_tool/win32/screenshots.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
wine=$(command -v wine64 || true)
[ -n "$wine" ] || [ ! -x /usr/lib/wine/wine64 ] || wine=/usr/lib/wine/wine64
[ -n "$wine" ] || { echo "wine64 is not installed" >&2; exit 1; }
[ -f "$root/build-win64/bin/KivSettingTool.exe" ] || {
  echo "build-win64/bin/KivSettingTool.exe is missing: run scripts/cross-build.sh first" >&2
  exit 1
}

WINEPREFIX=$(mktemp -d /tmp/kiv-wine-shots.XXXXXX)
export WINEPREFIX WINEDEBUG=-all
cleanup() {
  timeout 30 "$(dirname "$(readlink -f "$wine")")/wineserver" -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
timeout 300 "$wine" wineboot --init >/dev/null 2>&1
bash "$root/scripts/wine-settings-stage.sh" "$wine" "$root/docs/screenshots"
ls -1 "$root/docs/screenshots"/windows-settings-*.png

#!/usr/bin/env bash
# The settings tool part of the Windows stage (run by scripts/test-wine.sh in an initialised
# WINEPREFIX): KivSettingTool.exe opens under Wine on a virtual X display (Xvfb) with a
# realistic DAZaver.ini, shows its three tabs and saves a picture of each; a second start ends
# at once while the first runs, and writes nothing; the first is then driven through its
# dialogs (tests/windows/programs/settings_driver.cpp) and closed, and the file holds the changes.
#
# Usage: scripts/wine-settings-stage.sh WINE_LOADER [PICTURE_DIR]
# The pictures (windows-settings-*.png) go to PICTURE_DIR when given (the documentation's
# docs/screenshots, see setting_tool/win32/screenshots.sh), else to a temporary directory.
# The check reads the tab labels from the running program and the pictures' sizes, not pixels.
set -euo pipefail
cd "$(dirname "$0")/.."
wine=$1
tool=$PWD/build-win64/bin/KivSettingTool.exe
driver=$PWD/build-win64/test-bin/settings_driver.exe
work=$(mktemp -d /tmp/kiv-wine-settings.XXXXXX)
pictures=${2:-$work/pictures}
mkdir -p "$pictures"
pictures=$(cd "$pictures" && pwd)
xvfb=""
first=""

cleanup() {
  if [ -n "$first" ]; then
    timeout 60 "$wine" taskkill /f /im KivSettingTool.exe >/dev/null 2>&1 || true
    kill "$first" 2>/dev/null || true
  fi
  [ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "wine settings stage FAILED: $*" >&2
  [ ! -f "$work/tool/LOG/KivSettingTool.log" ] || tail -n 20 "$work/tool/LOG/KivSettingTool.log" >&2
  exit 1
}

mkdir -p "$work/tool"
cp "$tool" "$work/tool/"
cat >"$work/tool/DAZaver.ini" <<'INI'
[Exception]
HostIpNum=2
HostIp0=10.20.0.15
HostIp1=10.20.0.16
NetworkIpNum=1
NetworkIp0=192.168.50.0-255.255.255.0
RangeIpNum=1
RangeIp0=172.16.4.1-172.16.4.40

[Backend]
Path0=C:\Program Files\Backup Agent\backupsvc.exe
Path1=C:\Program Files\Monitoring\collector.exe
ProcessNum=2

[Logger]
KivAgent=3
KivSetTool=1
INI
sed -i 's/$/\r/' "$work/tool/DAZaver.ini"

# Xvfb picks a free display and writes its number to descriptor 3.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb=$!
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
display=$(head -n1 "$work/display")
[ -n "$display" ] || fail "Xvfb did not start"
export DISPLAY=":$display"

# The program runs on a virtual desktop of its own (set for it alone): Wine draws the windows'
# frames and captions itself, as Windows would, and the program reads the pictures back from
# the screen.
timeout 60 "$wine" reg add 'HKCU\Software\Wine\AppDefaults\KivSettingTool.exe\Explorer' \
  /v Desktop /d KivSettings /f >/dev/null
timeout 60 "$wine" reg add 'HKCU\Software\Wine\Explorer\Desktops' /v KivSettings /d 800x600 /f \
  >/dev/null
cd "$work/tool"

# The pictures: each tab shown in turn; the program writes each tab's label as it reads it
# back from the property sheet's tab control.
shown=$(timeout 120 "$wine" ./KivSettingTool.exe --screenshots "Z:${pictures//\//\\}" | tr -d '\r') ||
  fail "KivSettingTool.exe --screenshots failed"
expected=$'tab 0: Destination Exception List\ntab 1: Backend-Service\ntab 2: Diagnostic Log Level'
[ "$shown" = "$expected" ] || fail "tabs shown: '$shown'"
[ -s "$pictures/windows-settings-add-exception.png" ] || fail "no picture of the entry dialog"
for name in exceptions backend diagnostic; do
  picture="$pictures/windows-settings-$name.png"
  [ -s "$picture" ] || fail "no picture $picture"
  # PNG signature, then the IHDR chunk's width and height: the whole main window.
  size=$(od -An -tu1 -j16 -N8 "$picture" |
    awk '{print $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8}')
  read -r width height <<<"$size"
  [ "$(head -c 4 "$picture" | od -An -c | tr -d ' ')" = '211PNG' ] || fail "$picture is no PNG"
  ((width >= 400 && width <= 1000 && height >= 300 && height <= 800)) ||
    fail "$picture is ${width}x$height, not the main window"
done
grep -q "Product version is 'Version: " LOG/KivSettingTool.log || fail "no product version logged"

# Single instance: while the first runs, a second start finds its window and ends at once,
# before it logs anything.
"$wine" ./KivSettingTool.exe --page 1 &
first=$!
for _ in $(seq 100); do
  [ "$(grep -c "Product version" LOG/KivSettingTool.log)" -ge 2 ] && break
  sleep 0.2
done
[ "$(grep -c "Product version" LOG/KivSettingTool.log)" -ge 2 ] || fail "the first instance did not start"
sleep 3
kill -0 "$first" 2>/dev/null || fail "the first instance ended by itself"
timeout 60 "$wine" ./KivSettingTool.exe || fail "the second start failed"
[ "$(grep -c "Product version" LOG/KivSettingTool.log)" -eq 2 ] || fail "the second start ran on"
kill -0 "$first" 2>/dev/null || fail "the first instance ended with the second"

# The first one is used as a user would (settings_driver.exe, on the same desktop): an invalid
# and a valid host, the About box, the tool's level applied, then "Close".
timeout 60 "$wine" reg add 'HKCU\Software\Wine\AppDefaults\settings_driver.exe\Explorer' \
  /v Desktop /d KivSettings /f >/dev/null
timeout 180 "$wine" "$driver" | tr -d '\r' || fail "the dialogs did not do what they should"
wait "$first" || fail "the first instance ended with an error"
first=""
grep -q '^HostIp0=10\.1\.2\.3' DAZaver.ini || fail "the new host is not in DAZaver.ini"
grep -q '^KivSetTool=4' DAZaver.ini || fail "the tool's level is not in DAZaver.ini"
echo "wine settings stage: passed (three tabs shown and pictured, one instance, dialogs driven)"

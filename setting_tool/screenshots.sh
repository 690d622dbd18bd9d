#!/usr/bin/env bash
# Takes the documentation's pictures of KivSettingTool (docs/screenshots/settings-*.png) from
# the real program on a virtual X display (Xvfb). Needs a build with -DKIV_BUILD_GUI=ON.
# Usage: setting_tool/screenshots.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
work=$(mktemp -d)
xvfb=""
cleanup() {
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cp "$build/bin/KivSettingTool" "$work/"
cat > "$work/DAZaver.ini" <<'INI'
[Exception]
HostIpNum=2
HostIp0=10.20.0.15
HostIp1=10.20.0.16
NetworkIpNum=1
NetworkIp0=192.168.50.0-255.255.255.0
RangeIpNum=1
RangeIp0=172.16.4.1-172.16.4.40

[Backend]
Path0=/usr/sbin/backup-agent
Path1=/opt/monitoring/bin/collector
ProcessNum=2

[Logger]
KivAgent=3
KivSetTool=1
INI

# Xvfb picks a free display and writes its number to descriptor 3.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb=$!
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
display=$(head -n1 "$work/display")
[ -n "$display" ] || { echo "Xvfb did not start" >&2; exit 1; }
# The diagnostic page tells the agent its level when first shown: keep that away from an agent
# running on this machine when we may make a network namespace of our own.
isolate=()
if [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
  isolate=(unshare --net)
fi
DISPLAY=":$display" QT_QPA_PLATFORM=xcb "${isolate[@]}" "$work/KivSettingTool" \
  --screenshots "$root/docs/screenshots"
ls -1 "$root/docs/screenshots"/settings-*.png

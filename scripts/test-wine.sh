#!/usr/bin/env bash
# The Windows stage: cross-builds the Windows programs and unit tests (mingw-w64) and runs the
# unit tests under Wine, drives kivconfig.exe against a DAZaver.ini, reads the Linux test
# directory with the Windows directory client (scripts/wine-directory-stage.sh), then runs
# KivSettingTool.exe on a virtual display (scripts/wine-settings-stage.sh), runs KivAgent.exe as
# a Windows service under Wine and talks to it as the box (scripts/wine-service-stage.sh), drives
# KivDriver.dll with a fake next provider so its records reach the service and the box
# (scripts/wine-provider-stage.sh), and builds the MSI and installs, upgrades and removes it
# (scripts/wine-msi-stage.sh).
#
# A machine where Wine itself cannot start (no wine64, a prefix that does not initialise) skips
# the run with a notice: that is the machine, not the code. A build error or a failing test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${1:-$(nproc)}

# The cross compiler and Wine, when missing (needs root or sudo).
missing=()
for p in g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 wixl msitools; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

bash scripts/cross-build.sh "$jobs" kivconfig KivAgent kivbox unit_windows socket_holder \
  directory_probe KivSettingTool KivDriverRegister KivDriver provider_probe fake_provider
echo "cross-build: $SECONDS s"
# The box of the service stage is the Linux kivbox, the directory of the directory stage the
# Linux test directory (scripts/test.sh has built both already).
[ -f build/CMakeCache.txt ] || cmake -S . -B build -G Ninja -DKIV_BUILD_TESTS=ON
cmake --build build -j "$jobs" --target kivbox directory_fixture

wine=$(command -v wine64 || true)
[ -n "$wine" ] || [ ! -x /usr/lib/wine/wine64 ] || wine=/usr/lib/wine/wine64
if [ -z "$wine" ]; then
  echo "wine stage skipped: wine64 is not installed"
  exit 0
fi

WINEPREFIX=$(mktemp -d /tmp/kiv-wine.XXXXXX)
work=$(mktemp -d /tmp/kiv-wine-run.XXXXXX)
export WINEPREFIX WINEDEBUG=-all
cleanup() {
  WINEPREFIX=$WINEPREFIX timeout 30 "$(dirname "$(readlink -f "$wine")")/wineserver" -k \
    2>/dev/null || true
  rm -rf "$WINEPREFIX" "$work"
}
trap cleanup EXIT
if ! timeout 300 "$wine" wineboot --init >/dev/null 2>&1; then
  echo "wine stage skipped: the Wine prefix could not be initialised"
  exit 0
fi

# Socket tests whose expectations are POSIX errno values (the Windows backend reports WSAE codes).
filter='-SocketTest.SelectTellsReadyFromTimeOutAndRefusesWhatIsNoSocket:SocketTest.ConnectToAPortNobodyListensOnFails'
timeout 600 "$wine" build-win64/test-bin/unit_windows.exe --gtest_filter="$filter"

# kivconfig.exe writes DAZaver.ini beside itself through the profile layer and reads it back.
cp build-win64/bin/kivconfig.exe "$work/"
(
  cd "$work"
  timeout 60 "$wine" ./kivconfig.exe --no-notify exception add host 10.1.2.3
  timeout 60 "$wine" ./kivconfig.exe --no-notify backend add 'C:\windows\notepad.exe'
  if timeout 60 "$wine" ./kivconfig.exe --no-notify backend add notepad.exe; then
    echo "kivconfig.exe took a relative program path" >&2
    exit 1
  fi
  shown=$(timeout 60 "$wine" ./kivconfig.exe show | tr -d '\r')
  grep -q '10.1.2.3' <<<"$shown"
  grep -q 'C:\\windows\\notepad.exe' <<<"$shown"
)

bash scripts/wine-directory-stage.sh "$wine"
bash scripts/wine-settings-stage.sh "$wine"

# The service stage needs network namespaces (root): the agent's fixed ports stay private to it,
# and the box talks to it from a namespace of its own, as from another host. Its wineserver
# starts in there, so the one above ends first.
wineserver="$(dirname "$(readlink -f "$wine")")/wineserver"
timeout 30 "$wineserver" -k 2>/dev/null || true
timeout 30 "$wineserver" -w 2>/dev/null || true
if [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
  unshare --net bash -c 'ip link set lo up && exec bash scripts/wine-service-stage.sh "$1"' _ "$wine"
else
  echo "wine service stage skipped: it needs root for its network namespaces"
fi
bash scripts/wine-provider-stage.sh "$wine"
bash scripts/wine-msi-stage.sh "$wine"
echo "wine stage: passed ($SECONDS s in all)"

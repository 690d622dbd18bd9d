#!/usr/bin/env bash
# The package part of the Windows stage (run by scripts/test-wine.sh): builds the MSI from
# build-win64/bin with scripts/package-windows.sh and installs, upgrades and removes it with
# msiexec under Wine, in a Wine prefix of its own, in a network namespace of its own (the agent's
# fixed ports stay private to it; needs root).
#
# Checks: the four programs land in Program Files\Kiv with the default DAZaver.ini, the service
# "KIV AGENT SVC" is registered and RUNNING, the registrar ran at install ("i") and at removal
# ("u"); the package holds stripped programs and is at most 4 MB; another build of the same
# version replaces the installed one (one product, one service, one agent, the administrator's
# DAZaver.ini kept); an upgrade to a later version keeps the administrator's DAZaver.ini and runs
# the old version's "u" before the new one's "i"; removal stops and deletes the service, removes the
# programs and leaves DAZaver.ini, and KivDriverRegister q lists no "ZQ LSP" entry.
#
# Wine's catalog functions that change the catalog (WSCInstallProvider, WSCDeinstallProvider,
# WSCWriteProviderOrder) answer success and change nothing, so under Wine the registrar's "i"
# finds no layered entry after installing it and prints the failure line, and "no entry left
# after removal" holds trivially: the provider chain itself is shown on a real host only (see
# the README's checklist).
#
# Usage: scripts/wine-msi-stage.sh WINE_LOADER
# KIV_MSI_BIN_DIR names another directory with the four programs (default build-win64/bin).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/wine-stage-lib.sh
wine=$1

if [ -z "${KIV_MSI_STAGE_INSIDE:-}" ]; then
  if [ "$(id -u)" -ne 0 ] || ! unshare --net true 2>/dev/null; then
    echo "wine msi stage skipped: it needs root for its network namespace"
    exit 0
  fi
  exec env KIV_MSI_STAGE_INSIDE=1 unshare --net \
    bash -c 'ip link set lo up && exec bash "$0" "$1"' "$0" "$wine"
fi

wineserver="$(dirname "$(readlink -f "$wine")")/wineserver"
bin=${KIV_MSI_BIN_DIR:-build-win64/bin}
service='KIV AGENT SVC'
work=$(mktemp -d /tmp/kiv-wine-msi-run.XXXXXX)
WINEPREFIX=$(mktemp -d /tmp/kiv-wine-msi.XXXXXX)
export WINEPREFIX WINEDEBUG=-all
install="$WINEPREFIX/drive_c/Program Files/Kiv"
ini="$install/DAZaver.ini"
log="$install/LOG/KivAgent.log"
msi_log="$work/msiexec.log"
out="$work/msiexec.out"

cleanup() {
  timeout 30 "$wineserver" -k 2>/dev/null || true
  rm -rf "$WINEPREFIX" "$work"
}
trap cleanup EXIT

fail() {
  echo "wine msi stage FAILED: $*" >&2
  show_tails 40 "$out" "$msi_log" "$log"
  exit 1
}

# run_msiexec ACTION PACKAGE: quiet, with its log in $msi_log and what the registrar printed in
# $out.
run_msiexec() {
  local rc=0
  timeout 180 "$wine" msiexec "$1" "$(winepath_of "$2")" /qn '/l*v' "$(winepath_of "$msi_log")" \
    >"$out" 2>&1 || rc=$?
  tr -d '\r' <"$out" | sed 's/^/  | /'
  [ "$rc" = 0 ] || fail "msiexec $1 $(basename "$2") ended with $rc"
}

winepath_of() {
  echo "Z:${1//\//\\}"
}

# The installer's log is UTF-16 or ANSI depending on the Wine version: read without zeros.
msi_log_has() {
  tr -d '\0\r' <"$msi_log" | grep -Eq -- "$1"
}

# Whether the registrar printed the line of a finished install: the success line where the
# catalog took the provider, the failure line (with its reason before it) where it did not.
registrar_installed() {
  tr -d '\r' <"$out" | grep -Eq '^ Install (successully|failed) ! $' &&
    msi_log_has 'Action ended .*RegisterProvider\. Return value 1'
}

service_state() {
  timeout 30 "$wine" sc query "$service" 2>/dev/null | tr -d '\r' | sed -n 's/.*STATE *: *[0-9]* *//p'
}

programs=(KivAgent.exe KivDriver.dll KivDriverRegister.exe KivSettingTool.exe)

echo "== the packages"
bash scripts/package-windows.sh "$bin" build-win64 || fail "the package could not be built"
version=$(sed -n 's/^project(Kiv VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
package="build-win64/Kiv-$version-x64.msi"
# A later version for the upgrade: the third field is the last one Windows Installer compares.
IFS=. read -r major minor patch _ <<<"$version"
later="$major.$minor.$((patch + 1)).0"
KIV_PACKAGE_VERSION=$later bash scripts/package-windows.sh "$bin" "$work" >/dev/null ||
  fail "the upgrade package could not be built"
upgrade="$work/Kiv-$later-x64.msi"
# Another build of the same version: a product code of its own.
mkdir -p "$work/rebuild"
bash scripts/package-windows.sh "$bin" "$work/rebuild" >/dev/null ||
  fail "the second package of $version could not be built"
rebuild="$work/rebuild/Kiv-$version-x64.msi"
code_of() { msiinfo export "$1" Property | tr -d '\r' | sed -n 's/^ProductCode\t//p'; }
[ "$(code_of "$package")" != "$(code_of "$rebuild")" ] ||
  fail "two builds of $version have one product code"
size=$(stat -c %s "$package")
((size <= 4 * 1024 * 1024)) || fail "the package is $size bytes"
# Stripped: no debug sections in the package's programs, their symbols beside the build.
msiextract -C "$work/extracted" "$package" >/dev/null || fail "the package could not be read"
for file in "${programs[@]}"; do
  found=$(find "$work/extracted" -name "$file" | head -n 1)
  [ -n "$found" ] || fail "$file is not in the package"
  if x86_64-w64-mingw32-objdump -h "$found" | grep -q '\.debug_'; then
    fail "$file in the package carries debug sections"
  fi
  [ -s "build-win64/symbols/$file.debug" ] || fail "no symbols for $file beside the build"
done
cp "$bin/KivDriverRegister.exe" "$work/"  # the catalog query after the removal

if ! timeout 300 "$wine" wineboot --init >/dev/null 2>&1; then
  echo "wine msi stage skipped: the Wine prefix could not be initialised"
  exit 0
fi
# The new prefix settles first (its set-up programs end): a service started by an installation
# that runs meanwhile stays STOPPED, and msiexec rolls the installation back. Then a wineserver
# that stays up, since services live as long as it does.
timeout 120 "$wineserver" -w || fail "the Wine prefix did not settle"
"$wineserver" -p

echo "== msiexec /i $(basename "$package")"
run_msiexec /i "$package"
for file in "${programs[@]}"; do
  [ -f "$install/$file" ] || fail "$file is not in Program Files\\Kiv"
done
# (The agent may have written to it already: its first line tells the default.)
head -n 1 "$ini" | grep -q "^; KivAgent's configuration" || fail "the default DAZaver.ini was not installed"
registrar_installed || fail "KivDriverRegister i did not run at install"
[ "$(service_state)" = RUNNING ] || fail "the service is not RUNNING after the install"
# (A WARNING, logged at the default level: the listeners run with the default DAZaver.ini.)
wait_for "$log" '\[ThreadMonitorSockets\] The box address is not set' 30 ||
  fail "the agent's listeners did not start with the default DAZaver.ini"

# The Kiv products Windows Installer lists as installed (their uninstall entries).
kiv_products() {
  timeout 30 "$wine" reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s \
    2>/dev/null | tr -d '\r' | grep -Ec 'DisplayName +REG_SZ +Kiv$' || true
}
[ "$(kiv_products)" = 1 ] || fail "the install left $(kiv_products) Kiv products"

printf '[Device]\r\nKestrixIp=10.200.9.2\r\n[Logger]\r\nKivAgent=4\r\n' >"$work/DAZaver.ini"
cp "$work/DAZaver.ini" "$ini"

echo "== another build of $version replaces the installed one"
first_agent=$(agent_pids)
run_msiexec /i "$rebuild"
tr -d '\r' <"$out" | grep -q '^ Uninstall successully !$' ||
  fail "the installed build's KivDriverRegister u did not run"
registrar_installed || fail "KivDriverRegister i did not run for the second build"
[ "$(kiv_products)" = 1 ] || fail "two builds of $version left $(kiv_products) Kiv products"
cmp -s "$ini" "$work/DAZaver.ini" || fail "the second build replaced the administrator's DAZaver.ini"
[ "$(service_state)" = RUNNING ] || fail "the service is not RUNNING after the second build"
[ "$(agent_pids | wc -l)" = 1 ] && [ "$(agent_pids)" != "$first_agent" ] ||
  fail "not one restarted agent after the second build: $(agent_pids | tr '\n' ' ')"

echo "== the administrator's DAZaver.ini survives an upgrade to $later"
first_agent=$(agent_pids)
run_msiexec /i "$upgrade"
tr -d '\r' <"$out" | grep -q '^ Uninstall successully !$' ||
  fail "the old version's KivDriverRegister u did not run at the upgrade"
u_line=$(tr -d '\r' <"$out" | grep -n '^ Uninstall successully !$' | head -n 1 | cut -d: -f1)
i_line=$(tr -d '\r' <"$out" | grep -En '^ Install (successully|failed) ! $' | tail -n 1 | cut -d: -f1)
[ -n "$i_line" ] && ((u_line < i_line)) || fail "the upgrade did not run u before i"
registrar_installed || fail "KivDriverRegister i did not run at the upgrade"
cmp -s "$ini" "$work/DAZaver.ini" || fail "the upgrade replaced the administrator's DAZaver.ini"
[ "$(service_state)" = RUNNING ] || fail "the service is not RUNNING after the upgrade"
[ -n "$(agent_pids)" ] && [ "$(agent_pids)" != "$first_agent" ] ||
  fail "the upgrade did not restart the agent"
[ "$(kiv_products)" = 1 ] || fail "the upgrade left $(kiv_products) Kiv products"

echo "== msiexec /x $(basename "$upgrade")"
run_msiexec /x "$upgrade"
tr -d '\r' <"$out" | grep -q '^ Uninstall successully !$' || fail "KivDriverRegister u did not run"
msi_log_has 'Action ended .*UnregisterProvider\. Return value 1' ||
  fail "the removal's registrar action did not end"
if timeout 30 "$wine" sc query "$service" >/dev/null 2>&1; then
  fail "the service is still registered after the removal"
fi
deadline=$((SECONDS + 10))
while [ -n "$(agent_pids)" ]; do
  ((SECONDS < deadline)) || fail "KivAgent.exe still runs after the removal"
  sleep 0.2
done
for file in "${programs[@]}"; do
  [ ! -e "$install/$file" ] || fail "$file is still in Program Files\\Kiv after the removal"
done
cmp -s "$ini" "$work/DAZaver.ini" || fail "the removal did not leave the administrator's DAZaver.ini"
# No entry of ours is left (under Wine there never was one, see above).
query=$(cd "$work" && timeout 60 "$wine" ./KivDriverRegister.exe q | tr -d '\r')
grep -q '^ Query successully!^_^ $' <<<"$query" || fail "KivDriverRegister q failed: $query"
if grep -q 'ZQ LSP' <<<"$query"; then fail "a provider entry is left: $query"; fi

echo "wine msi stage: passed"

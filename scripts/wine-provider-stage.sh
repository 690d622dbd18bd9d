#!/usr/bin/env bash
# The provider part of the Windows stage (run by scripts/test-wine.sh in an initialised
# WINEPREFIX): the real KivDriver.dll hands a connect to the real KivAgent.exe, which runs as the
# service "KIV AGENT SVC" and tells the box (the Linux kivbox, in a network namespace of its own
# at 10.200.9.2, as on another host) who made it.
#
# Usage: scripts/wine-provider-stage.sh WINE_LOADER
#
# Wine's catalog functions know only Wine's own entries, so provider_probe.exe gives KivDriver.dll
# a catalog of its own (it redirects the DLL's imports of WSCEnumProtocols and WSCGetProviderPath)
# with a chain over fake_provider.dll, a next provider whose connect is the real one; see
# tests/windows/programs/provider_probe.cpp for the checks of the start-up. The probe connects
# three fresh sockets to a listener on the box's host through the procedure table the DLL
# returned: the first connect's record makes the agent register the probe's user, whose logon
# the box answers with bsid 4242, and the later connects are notified with that bsid.
#
# It needs root for its network namespaces (skipped otherwise) and enters one of its own; the
# wineserver of the caller ends first, as Wine's sockets live in the wineserver's namespace.
set -euo pipefail
cd "$(dirname "$0")/.."
wine=$1
wineserver="$(dirname "$(readlink -f "$wine")")/wineserver"

if [ -z "${KIV_PROVIDER_STAGE_NAMESPACE:-}" ]; then
  if [ "$(id -u)" -ne 0 ] || ! unshare --net true 2>/dev/null; then
    echo "wine provider stage skipped: it needs root for its network namespaces"
    exit 0
  fi
  timeout 30 "$wineserver" -k 2>/dev/null || true
  timeout 30 "$wineserver" -w 2>/dev/null || true
  exec unshare --net env KIV_PROVIDER_STAGE_NAMESPACE=1 \
    bash -c 'ip link set lo up && exec bash "$0" "$1"' "$0" "$wine"
fi

kivbox=$PWD/build/bin/kivbox
service='KIV AGENT SVC'
install="$WINEPREFIX/drive_c/KivProvider"  # C:\KivProvider
ini="$install/DAZaver.ini"
log="$install/LOG/KivAgent.log"
work=$(mktemp -d /tmp/kiv-wine-provider.XXXXXX)
box_out="$work/box.out"
probe_out="$work/probe.out"
box_pid=""
listener_pid=""
box_host_pid=""
agent_address=10.200.9.1
box_address=10.200.9.2
listen_port=8443

cleanup() {
  exec 3>&- 2>/dev/null || true
  for pid in $box_pid $listener_pid $box_host_pid; do
    kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  timeout 30 "$wineserver" -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "wine provider stage FAILED: $*" >&2
  for file in "$probe_out" "$log" "$box_out"; do
    if [ -f "$file" ]; then
      echo "--- $file (last 60 lines)" >&2
      tail -n 60 "$file" | tr -d '\r' >&2
    fi
  done
  exit 1
}

# wait_for FILE PATTERN SECONDS: until an extended regular expression matches a line of FILE.
wait_for() {
  local deadline=$((SECONDS + $3))
  until [ -f "$1" ] && tr -d '\r' <"$1" | grep -Eq -- "$2"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

run_wine() {
  local limit=$1
  shift
  timeout "$limit" "$wine" "$@" | tr -d '\r'
  return "${PIPESTATUS[0]}"
}

on_box_host() {
  nsenter --net="/proc/$box_host_pid/ns/net" "$@"
}

[ -x "$kivbox" ] || fail "$kivbox is missing (the Linux build)"
for file in build-win64/bin/KivAgent.exe build-win64/bin/KivDriver.dll \
  build-win64/test-bin/provider_probe.exe build-win64/test-bin/fake_provider.dll; do
  [ -f "$file" ] || fail "$file is missing (the cross-build)"
done

# The box's host: a network namespace held by a sleeping process, one end of a veth pair.
unshare --net sleep infinity &
box_host_pid=$!
sleep 0.2
ip link add kivagent0 type veth peer name kivbox0 netns "$box_host_pid" ||
  fail "no veth pair for the box's host"
ip addr add "$agent_address/24" dev kivagent0
ip link set kivagent0 up
on_box_host ip link set lo up
on_box_host ip addr add "$box_address/24" dev kivbox0
on_box_host ip link set kivbox0 up

# What the probe connects to: a listener on the box's host that accepts and closes.
on_box_host python3 -c '
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2])))
s.listen(16)
while True:
    c, _ = s.accept()
    c.close()
' "$box_address" "$listen_port" &
listener_pid=$!

"$wineserver" -p

mkdir -p "$install"
cp build-win64/bin/KivAgent.exe build-win64/bin/KivDriver.dll build-win64/test-bin/provider_probe.exe \
  build-win64/test-bin/fake_provider.dll "$install/"
cat >"$ini" <<EOF
[Device]
KestrixIp=$box_address
[Logger]
KivAgent=4
EOF

echo "== the agent as a service, the box connected"
run_wine 60 sc create "$service" binPath= 'C:\KivProvider\KivAgent.exe' || fail "sc create failed"
run_wine 60 net start "$service" || fail "net start failed"
wait_for "$log" 'KivAgent<--->KivDriver Thread running' 30 || fail "the agent's channel thread did not start"
mkfifo "$work/box.in"
on_box_host "$kivbox" --host "$agent_address" --quiet-raw --bsid 4242 <"$work/box.in" >"$box_out" 2>&1 &
box_pid=$!
exec 3>"$work/box.in"
wait_for "$box_out" '^CONNECTED ' 30 || fail "kivbox did not connect"

echo "== provider_probe.exe: KivDriver.dll started over fake_provider.dll, three connects"
rc=0
(cd "$install" && run_wine 120 ./provider_probe.exe 'C:\KivProvider\KivDriver.dll' "$box_address" \
  "$listen_port" 3 3000) >"$probe_out" 2>&1 || rc=$?
cat "$probe_out"
[ "$rc" = 0 ] || fail "provider_probe.exe failed ($rc)"
grep -q '^checks: passed' "$probe_out" || fail "provider_probe.exe did not pass its checks"

# Each record reached the agent through the Global\ mapping and passed its check.
wait_for "$log" "event received, index = '2', msg = 'TS_CONNECT'" 15 ||
  fail "the agent did not receive the probe's third record"
if tr -d '\r' <"$log" | grep -q "record of process '[0-9]*' dropped"; then
  fail "the agent dropped a record of the probe"
fi
# Every connect went on at once: the agent answered each record within its wait.
while read -r ms; do
  ((ms < 1000)) || fail "a connect took $ms ms"
done < <(sed -n 's/^connect=[0-9]* result=0 error=0 ms=\([0-9]*\) .*/\1/p' "$probe_out")

# The first record made the agent register the probe's user; the box answered with bsid 4242,
# and the later connects were notified with it.
for n in 1 2; do
  port=$(sed -n "s/^connect=$n .* port=\([0-9]*\)$/\1/p" "$probe_out")
  [ -n "$port" ] || fail "no local port for connect $n"
  wait_for "$box_out" \
    "RECV cmd=2 \\([a-z ]*\\) bsid=4242 src=$agent_address:$port dst=$box_address:$listen_port proto=6" 15 ||
    fail "the box got no notification for connect $n (port $port)"
done

run_wine 60 net stop "$service" || fail "net stop failed"
run_wine 60 sc delete "$service" || fail "sc delete failed"
echo "wine provider stage: passed"

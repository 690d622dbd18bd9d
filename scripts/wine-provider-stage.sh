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
# fresh sockets to a listener on the box's host through the procedure table the DLL returned.
# The first connect's record reaches the agent and names the probe's account; once the box has
# given that account bsid 4242, the next probe's two connects are notified to the box with it.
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
  show_tails 60 "$probe_out" "$log" "$box_out"
  exit 1
}

source scripts/wine-stage-lib.sh

[ -x "$kivbox" ] || fail "$kivbox is missing (the Linux build)"
for file in build-win64/bin/KivAgent.exe build-win64/bin/KivDriver.dll \
  build-win64/test-bin/provider_probe.exe build-win64/test-bin/fake_provider.dll; do
  [ -f "$file" ] || fail "$file is missing (the cross-build)"
done

start_box_host

# What the probe connects to: a listener on the box's host that accepts and closes (and ends by
# itself when nothing has come for five minutes). Perl's socket module is in perl-base, which
# every Debian system has.
nsenter --net="/proc/$box_host_pid/ns/net" perl -MIO::Socket::INET -e '
  my $listener = IO::Socket::INET->new(LocalAddr => $ARGV[0], LocalPort => $ARGV[1],
                                       Listen => 16, ReuseAddr => 1, Timeout => 300) or die "$!";
  while (my $peer = $listener->accept) { close $peer }
' "$box_address" "$listen_port" &
listener_pid=$!

"$wineserver" -p

rm -rf "$install"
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
run_wine 30 sc delete "$service" >/dev/null 2>&1 || true  # left by an earlier run of this prefix
run_wine 60 sc create "$service" binPath= 'C:\KivProvider\KivAgent.exe' || fail "sc create failed"
run_wine 60 net start "$service" || fail "net start failed"
wait_for "$log" 'KivAgent<--->KivDriver Thread running' 30 || fail "the agent's channel thread did not start"
mkfifo "$work/box.in"
on_box_host "$kivbox" --host "$agent_address" --quiet-raw --bsid 4242 <"$work/box.in" >"$box_out" 2>&1 &
box_pid=$!
exec 3>"$work/box.in"
wait_for "$box_out" '^CONNECTED ' 30 || fail "kivbox did not connect"

# probe COUNT PAUSE_MS: provider_probe.exe in the installation; fails the stage unless it passed.
probe() {
  local rc=0
  (cd "$install" && run_wine 120 ./provider_probe.exe 'C:\KivProvider\KivDriver.dll' \
    "$box_address" "$listen_port" "$1" "$2") >"$probe_out" 2>&1 || rc=$?
  cat "$probe_out"
  [ "$rc" = 0 ] || fail "provider_probe.exe failed ($rc)"
  grep -q '^checks: passed' "$probe_out" || fail "provider_probe.exe did not pass its checks"
  # Each connect went on at once: no wait of the channel ran out.
  while read -r ms; do
    ((ms < 1000)) || fail "a connect took $ms ms"
  done < <(sed -n 's/^connect=[0-9]* result=0 error=0 ms=\([0-9]*\) .*/\1/p' "$probe_out")
}

# port_of N: the local port of the probe's connect N.
port_of() {
  sed -n "s/^connect=$1 .* port=\([0-9]*\)$/\1/p" "$probe_out"
}

echo "== provider_probe.exe: KivDriver.dll started over fake_provider.dll, one connect"
probe 1 0
port=$(port_of 0)
[ -n "$port" ] || fail "no local port for the connect"
# The record reached the agent through its pipe and passed its check: the agent took
# it up for the probe's account (whose logon it cannot announce under Wine, below).
wait_for "$log" "event received, index = '0', msg = 'TS_CONNECT', .* source port: '$port', dest port:'$listen_port'" 15 ||
  fail "the agent did not receive the record of port $port"
wait_for "$log" 'DealAllForCurrentUser failed|bsid is invalid' 15 ||
  fail "the agent did not take up the record of port $port"
owner=$(tr -d '\r' <"$log" | sed -n "s/.*event received, index = '0', msg = 'TS_CONNECT', .*\\\\\\([^\\\\]*\\) source port: '$port'.*/\\1/p" | head -n 1)
[ -n "$owner" ] || fail "the record of port $port named no account"

# Wine runs every program as one local account, whose logon the agent does not announce (the box
# knows domain users): the box names the account itself, as for a user it already knows.
echo "== the box gives $owner bsid 4242; two more connects are notified"
echo "raw <terminal-service><ts-command>128</ts-command><bsid>4242</bsid><source-ip>$agent_address</source-ip><username>$owner</username><domainname>corp.example.com</domainname><groups>domain users</groups></terminal-service>" >&3
wait_for_bsid "$owner" 4242 15 || fail "the bsid 4242 of $owner did not reach DAZaver.ini"
probe 2 500
for n in 0 1; do
  port=$(port_of "$n")
  [ -n "$port" ] || fail "no local port for connect $n"
  wait_for "$box_out" \
    "RECV cmd=2 \\([a-z ]*\\) bsid=4242 src=$agent_address:$port dst=$box_address:$listen_port proto=6" 15 ||
    fail "the box got no notification for the connect from port $port"
done
if tr -d '\r' <"$log" | grep -q "record of process '[0-9]*' dropped"; then
  fail "the agent dropped a record of the probe"
fi

run_wine 60 net stop "$service" || fail "net stop failed"
run_wine 60 sc delete "$service" || fail "sc delete failed"
echo "wine provider stage: passed"

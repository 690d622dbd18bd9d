#!/usr/bin/env bash
# The service part of the Windows stage (run by scripts/test-wine.sh as root, in a network
# namespace of its own with loopback up, in an initialised WINEPREFIX): installs KivAgent.exe as
# the service "KIV AGENT SVC" with sc/net under a persistent wineserver and talks to it as the
# box with the Linux kivbox (build/bin/kivbox). The box sits where a real one does, on another
# host: a second network namespace, 10.200.9.2, joined to the agent's 10.200.9.1 by a veth pair.
#
# Usage: scripts/wine-service-stage.sh WINE_LOADER
#
# A peer on the agent's own host is served only from an administrator's socket, which the agent
# finds in the owner tables. Wine's tables name the owning process of a socket only once that
# process holds the socket's file itself (after it used the connection), and never for a Linux
# program: the Linux kivbox on loopback is refused, as any program outside Windows' process list
# must be, and kivconfig.exe (which sends over its connection) is served.
# KIV_WINE_NOTIFY_CHECKS=0 checks instead that kivconfig.exe's change is written but not taken
# (for a Wine whose tables name no owners at all).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/wine-stage-lib.sh
wine=$1
wineserver="$(dirname "$(readlink -f "$wine")")/wineserver"
kivbox=$PWD/build/bin/kivbox
notify_checks=${KIV_WINE_NOTIFY_CHECKS:-1}

service='KIV AGENT SVC'
install="$WINEPREFIX/drive_c/Kiv"  # C:\Kiv
ini="$install/DAZaver.ini"
log="$install/LOG/KivAgent.log"
work=$(mktemp -d /tmp/kiv-wine-service.XXXXXX)
box_out="$work/box.out"
box_pid=""
holder_pid=""
box_host_pid=""
agent_address=10.200.9.1
box_address=10.200.9.2

stop_children() {
  exec 3>&- 4>&- 2>/dev/null || true
  for pid in $holder_pid $box_pid $box_host_pid; do
    kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
}
cleanup() {
  stop_children
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "wine service stage FAILED: $*" >&2
  show_tails 60 "$log"
  if [ -f "$box_out" ]; then
    echo "--- kivbox output" >&2
    cat "$box_out" >&2
  fi
  exit 1
}

box_send() {
  echo "$1" >&3
}

[ -x "$kivbox" ] || fail "$kivbox is missing (the Linux build)"

start_box_host

# Services live as long as the wineserver: keep it running between the commands below (the
# caller's clean-up stops it).
"$wineserver" -p

# The installation: the agent and the settings tool side by side, a DAZaver.ini that logs at
# debug level and holds the user list a previous run left (alice has a session and a bsid).
mkdir -p "$install"
cp build-win64/bin/KivAgent.exe build-win64/bin/kivconfig.exe "$install/"
cat >"$ini" <<EOF
[Device]
KestrixIp=$box_address
[Logger]
KivAgent=4
[UserList]
BsidNum=2
INIUser0=alice
Bsid0=7001
Wsid0=2
INIDomain0=corp.example.com
INIGroups0=domain users,sales
INIUser1=bob
Bsid1=0
Wsid1=3
INIDomain1=corp.example.com
INIGroups1=domain users
EOF

echo "== sc create, net start"
run_wine 60 sc create "$service" binPath= 'C:\Kiv\KivAgent.exe' || fail "sc create failed"
run_wine 60 net start "$service" || fail "net start failed"
run_wine 30 sc query "$service" | grep -q 'RUNNING' || fail "the service does not report RUNNING"
wait_for "$log" 'Monitor Sockets Thread running' 30 || fail "the agent's socket monitor did not start"

echo "== keep-alive"
deadline=$((SECONDS + 30))
until on_box_host "$kivbox" --host "$agent_address" --quiet-raw --send keepalive \
  --exit-after 1500 >"$work/keepalive.out" 2>&1 &&
  grep -q 'RECV cmd=2048 (keep-alive answer)' "$work/keepalive.out"; do
  ((SECONDS < deadline)) || { cat "$work/keepalive.out" >&2; fail "no keep-alive answer on port 4132"; }
  sleep 0.5
done

# From here on one kivbox stays connected as the box, answering logons with bsid 4242 and
# sending what is written to descriptor 3.
mkfifo "$work/box.in"
on_box_host "$kivbox" --host "$agent_address" --quiet-raw --bsid 4242 <"$work/box.in" >"$box_out" 2>&1 &
box_pid=$!
exec 3>"$work/box.in"
wait_for "$box_out" '^CONNECTED ' 10 || fail "kivbox did not connect"

echo "== QUERY of a port nobody holds"
box_send "query $agent_address:1 192.0.2.1:80"
wait_for "$box_out" 'RECV cmd=16 \(not found\) bsid=0 src=10\.200\.9\.1:1 dst=192\.0\.2\.1:80' 15 ||
  fail "no not-found answer to a QUERY of a free port"

echo "== the box assigns a bsid; DAZaver.ini keeps it"
box_send 'raw <terminal-service><ts-command>128</ts-command><bsid>7002</bsid><source-ip>10.200.9.1</source-ip><username>bob</username><domainname>corp.example.com</domainname><groups>domain users</groups></terminal-service>'
wait_for_bsid bob 7002 15 || fail "bob's bsid 7002 did not reach DAZaver.ini"
[ "$(user_bsid alice)" = 7001 ] || fail "alice's bsid was not kept"

echo "== a box on loopback"
"$kivbox" --quiet-raw --send keepalive --exit-after 1500 >"$work/local.out" 2>&1 || true
# A Linux program is in no Windows process list: no local peer it holds is an administrator's.
wait_for "$log" "Refused BOXD client '127\\.0\\.0\\.1:" 15 || fail "a box on loopback was not refused"

echo "== kivconfig.exe adds an exception"
rc=0
(cd "$install" && run_wine 60 ./kivconfig.exe exception add host 10.9.8.7) || rc=$?
# ---- Notify checks (KIV_WINE_NOTIFY_CHECKS=1): kivconfig.exe's notifier thread needs the
# per-thread crash handler, and the agent serves it only as an administrator's socket (the
# owner table).
if [ "$notify_checks" = 1 ]; then
  [ "$rc" = 0 ] || fail "kivconfig.exe could not add the exception or notify the agent ($rc)"
  wait_for "$log" 'IP List changed, now read new IP rules\.' 15 || fail "the agent did not reload"
  box_send "query $agent_address:1 10.9.8.7:443"
  wait_for "$log" 'QUERY event, BUT IP is in exception list' 15 ||
    fail "a QUERY to the new exception was not refused"
else
  # Written (exit code 3: the notifier thread did not send, or 0: the agent closed the
  # connection, refusing it), and not reloaded.
  [ "$rc" = 3 ] || [ "$rc" = 0 ] || fail "kivconfig.exe exception add: exit code $rc"
  sleep 1
  if tr -d '\r' <"$log" | grep -q 'IP List changed'; then
    fail "the agent took a notification from a peer it cannot know to be an administrator's"
  fi
fi
# ---- end of the notify checks

echo "== kivconfig.exe status"
status=$(cd "$install" && run_wine 60 ./kivconfig.exe status) || fail "kivconfig.exe status: $status"
grep -q '^Agent: *running' <<<"$status" || fail "kivconfig.exe status: $status"
grep -q '^Box: *connected from 10\.200\.9\.2' <<<"$status" || fail "kivconfig.exe status: $status"

echo "== a second instance leaves at once"
out=$(run_wine 60 'C:\Kiv\KivAgent.exe' 2>&1) || fail "a second instance failed: $out"
if grep -q 'Unhandled' <<<"$out"; then fail "the second instance crashed: $out"; fi
wait_for "$log" 'Service already running, new install now existing\.\.\.' 5 ||
  fail "the second instance did not see the first"
run_wine 30 sc query "$service" | grep -q 'RUNNING' || fail "the service stopped with the second instance"

# A Windows program holds a loopback connection; the box asks who owns its source port: the agent
# finds the program's process and account in the owner tables and names it. Under Wine every
# program runs as a local account, whose logon the agent does not announce (the box knows domain
# users), so the box names the account itself, as for a user it already knows; the bsid is kept
# in DAZaver.ini and the next QUERY is answered with it.
echo "== QUERY of a socket a Windows program holds"
cp build-win64/test-bin/socket_holder.exe "$work/"
mkfifo "$work/holder.in"
"$wine" "$work/socket_holder.exe" <"$work/holder.in" >"$work/holder.out" 2>&1 &
holder_pid=$!
exec 4>"$work/holder.in"
wait_for "$work/holder.out" '^port=[0-9]+' 30 || fail "socket_holder.exe did not connect"
port=$(tr -d '\r' <"$work/holder.out" | sed -n 's/^port=//p')
box_send "query $agent_address:$port 192.0.2.1:80"
wait_for "$log" "port '$port' belongs to SID 'S-1-5-" 30 || fail "no owner found for port $port"
owner=$(tr -d '\r' <"$log" | sed -n "s/.*find user by port ok, .*hostsrcport='$port', user='\([^']*\)'.*/\1/p" | head -n 1)
[ -n "$owner" ] || fail "the owner of port $port was not named"
box_send "raw <terminal-service><ts-command>128</ts-command><bsid>4242</bsid><source-ip>10.200.9.1</source-ip><username>$owner</username><domainname>corp.example.com</domainname><groups>domain users</groups></terminal-service>"
wait_for_bsid "$owner" 4242 15 || fail "the bsid 4242 of $owner did not reach DAZaver.ini"
box_send "query $agent_address:$port 192.0.2.1:80"
wait_for "$box_out" "RECV cmd=8 \\(found\\) bsid=4242 src=10\\.200\\.9\\.1:$port " 15 ||
  fail "the second QUERY of port $port was not answered with bsid 4242"
exec 4>&-
wait "$holder_pid" || fail "socket_holder.exe failed"
holder_pid=""

echo "== net stop"
start_ns=$(date +%s%N)
run_wine 60 net stop "$service" || fail "net stop failed"
stop_ms=$((($(date +%s%N) - start_ns) / 1000000))
echo "net stop took $stop_ms ms"
# The stop waits up to 7 s for the worker threads, after the logoff events (each send limited
# to 3 s); what Wine adds is far below the rest of the bound.
((stop_ms < 15000)) || fail "net stop took $stop_ms ms"
run_wine 30 sc query "$service" | grep -q 'STOPPED' || fail "the service does not report STOPPED"
wait_for "$log" 'erase all users from map\.' 5 || fail "the user list was not erased"
wait_for "$box_out" 'RECV userinfo cmd=256 \(logoff\) user=alice .*bsid=7001' 5 ||
  fail "no logoff event for alice at the stop"
wait_for "$box_out" 'RECV userinfo cmd=256 \(logoff\) user=bob .*bsid=7002' 5 ||
  fail "no logoff event for bob at the stop"
if tr -d '\r' <"$ini" | grep -qi '^\[UserList\]'; then
  fail "the UserList section is still in DAZaver.ini"
fi
[ "$(ini_value Exception HostIpNum)" = 1 ] || fail "the exception did not survive the stop"
deadline=$((SECONDS + 10))
while [ -n "$(agent_pids)" ]; do
  ((SECONDS < deadline)) || fail "KivAgent.exe still runs after the stop"
  sleep 0.2
done
status=$(cd "$install" && run_wine 60 ./kivconfig.exe status) && fail "kivconfig.exe status: $status"
grep -q '^Agent: *not running: stopped ' <<<"$status" || fail "kivconfig.exe status after the stop: $status"

echo "== started from a command prompt, the agent ends"
# (It ends while its workers still run: Wine reports a fault in any of them on standard error.)
out=$(run_wine 60 'C:\Kiv\KivAgent.exe' 2>&1) || fail "KivAgent.exe from a prompt failed: $out"
if grep -q 'Unhandled' <<<"$out"; then fail "KivAgent.exe from a prompt crashed: $out"; fi
wait_for "$log" 'StartServiceCtrlDispatcher failed, reason: ' 5 ||
  fail "no dispatcher failure for a start from a prompt"

run_wine 60 sc delete "$service" || fail "sc delete failed"
echo "wine service stage: passed (net stop: $stop_ms ms)"

# Sourced by package_test.sh inside its private host, with the upgraded kiv installed and its
# agent stopped: the installed agent under its unit's sandbox. (source, build, work, kivbox_out
# and the helpers are package_test.sh's.)
# shellcheck shell=bash disable=SC2154
# systemd is not the first process here: unit_sandbox.sh applies the installed unit's main
# restrictions by hand (read-only file system but for the unit's writable paths, private /tmp,
# hidden home directories, the capability bounding set, no new privileges). The agent then takes
# a logon (a private account database, the host files of a domain member and a utmp file under
# /run, which the agent's private /tmp would hide), a connect in the user's session notified to
# the box, the box's QUERY about it, and a settings change whose effect needs the agent to read
# another account's /proc entries; and it sends its watchdog keep-alive to the notification
# socket.
step "the agent under its unit's restrictions: logon, notified connect, QUERY, settings change"
unit=/lib/systemd/system/kivagent.service
fixtures="$source/tests/fixtures/identity"
host=/run/kiv-test-host
mkdir -p "$host/var/run"
cp -r "$fixtures/host/etc" "$fixtures/passwd" "$fixtures/group" "$host/"
: >"$host/var/run/utmp"
nss_wrapper=$(ls /usr/lib/*/libnss_wrapper.so | head -1)
export NSS_WRAPPER_PASSWD="$host/passwd" NSS_WRAPPER_GROUP="$host/group"
perl -MSocket -MIO::Socket::UNIX -e '
    my $s = IO::Socket::UNIX->new(Type => SOCK_DGRAM, Local => $ARGV[0]) or die "$!";
    $| = 1;
    while (defined $s->recv(my $m, 4096)) { print "$m\n" }' "$host/notify" >"$work/notify.out" &
notify_pid=$!
perl -MIO::Socket::INET -e '
    my $s = IO::Socket::INET->new(LocalAddr => "10.200.0.2:8080", Listen => 5, ReuseAddr => 1)
        or die "$!";
    my @held;
    while (my $c = $s->accept) { push @held, $c }' &
listener_pid=$!
sed -i 's/^KivAgent=.*/KivAgent=4/' /opt/kiv/DAZaver.ini
KIV_HOST_ROOT="$host" LD_PRELOAD="$nss_wrapper" NOTIFY_SOCKET="$host/notify" \
    WATCHDOG_USEC=4000000 "$source/tests/package/unit_sandbox.sh" "$unit" /opt/kiv/KivAgent &
agent_pid=$!
wait_for 10 /opt/kiv/kivconfig status >/dev/null || fail "the sandboxed agent did not start: $(tail /opt/kiv/LOG/KivAgent.log)"
# The agent's bounding set is the unit's (bits numbered as in the kernel's header).
bounding=0
for capability in $(sed -n 's/^CapabilityBoundingSet=//p' "$unit"); do
    bit=$(awk -v name="$capability" '$1 == "#define" && $2 == name { print $3 }' /usr/include/linux/capability.h)
    [ -n "$bit" ] || fail "unknown capability $capability"
    bounding=$((bounding | (1 << bit)))
done
grep -q "^CapBnd:.*$(printf '%016x' "$bounding")$" "/proc/$agent_pid/status" ||
    fail "capability bounding set: $(grep Cap "/proc/$agent_pid/status")"
grep -q "^NoNewPrivs:.*1$" "/proc/$agent_pid/status" || fail "no NoNewPrivs"
mkfifo "$work/box.in"
"$build/bin/kivbox" --bsid 7001 --quiet-raw <"$work/box.in" >"$kivbox_out" 2>&1 &
box_pid=$!
exec 7>"$work/box.in"
wait_for 10 grep -q CONNECTED "$kivbox_out" || fail "kivbox did not connect: $(cat "$kivbox_out")"
# Her program connects once the box has given her session its bsid (a kernel login session:
# audit support).
if [ -e /proc/self/loginuid ]; then
    LD_PRELOAD="$nss_wrapper" "$build/test-bin/login_session" "$host/var/run/utmp" 10001 10000,10010 \
        'CORP\alice' -- bash -c "while [ ! -e $host/go ]; do sleep 0.1; done
            exec 3<>/dev/tcp/10.200.0.2/8080; sleep 30" &
    session_pid=$!
    wait_for 10 sh -c '/opt/kiv/kivconfig status | grep -q "Users with a bsid: 1$"' ||
        fail "no logon: $(cat "$kivbox_out"; /opt/kiv/kivconfig status; tail -20 /opt/kiv/LOG/KivAgent.log)"
    touch "$host/go"
    wait_for 10 grep -q "RECV cmd=2 (notify) bsid=7001 .* dst=10.200.0.2:8080 proto=6" "$kivbox_out" ||
        fail "no logon or notified connect: $(cat "$kivbox_out"; tail -20 /opt/kiv/LOG/KivAgent.log)"
    grep -q "RECV userinfo cmd=128 (logon) user=alice domain=corp.example.com" "$kivbox_out" ||
        fail "no logon event: $(cat "$kivbox_out")"
    grep -q "^INIUser[0-9]*=alice$" /opt/kiv/DAZaver.ini || fail "the agent did not write its user list"
    source_port=$(sed -n 's/.*RECV cmd=2 (notify) bsid=7001 src=\([0-9.]*:[0-9]*\) dst=10.200.0.2:8080.*/\1/p' "$kivbox_out" | head -1)
    echo "query $source_port 10.200.0.2:8080" >&7
    wait_for 10 grep -q "RECV cmd=8 (found) bsid=7001" "$kivbox_out" ||
        fail "QUERY not answered as found: $(cat "$kivbox_out"; tail -20 /opt/kiv/LOG/KivAgent.log)"
else
    echo "   (no kernel login sessions here: the logon part is left out)"
fi
# The settings change: bash becomes a backend-service program. A connect of bash by carl, an
# account without a logon, is then the system's (bsid 1): the agent reads his process's program
# (/proc/PID/exe) for the notification, and for the box's QUERY finds the process holding the
# socket (/proc/PID/fd), both of another account's process.
/opt/kiv/kivconfig backend add "$(realpath /bin/bash)" >/dev/null ||
    fail "kivconfig could not notify the agent"
wait_for 10 grep -q "Backend service application list changed, read them." /opt/kiv/LOG/KivAgent.log ||
    fail "the settings change was not taken"
# (bash itself holds the connection: it waits on it with its own read.)
LD_PRELOAD="$nss_wrapper" setpriv --reuid=1001 --regid=1001 --clear-groups \
    bash -c 'exec 3<>/dev/tcp/10.200.0.2/8080; read -r -t 30 <&3' &
carl_pid=$!
wait_for 10 grep -q "RECV cmd=2 (notify) bsid=1 .* dst=10.200.0.2:8080 proto=6" "$kivbox_out" ||
    fail "carl's backend-service connect not notified: $(cat "$kivbox_out"; tail -20 /opt/kiv/LOG/KivAgent.log)"
source_port=$(sed -n 's/.*RECV cmd=2 (notify) bsid=1 src=\([0-9.]*:[0-9]*\) dst=10.200.0.2:8080.*/\1/p' "$kivbox_out" | head -1)
echo "query $source_port 10.200.0.2:8080" >&7
wait_for 10 grep -q "RECV cmd=8 (found) bsid=1 " "$kivbox_out" ||
    fail "QUERY about carl's connection not answered as found: $(cat "$kivbox_out"; tail -20 /opt/kiv/LOG/KivAgent.log)"
kill "$carl_pid"
wait "$carl_pid" 2>/dev/null || true
wait_for 10 grep -q "^WATCHDOG=1$" "$work/notify.out" || fail "no watchdog keep-alive: $(cat "$work/notify.out")"
grep -q "^READY=1$" "$work/notify.out" || fail "no READY: $(cat "$work/notify.out")"
kill "$session_pid" 2>/dev/null || true
wait "$session_pid" 2>/dev/null || true
kill -TERM "$agent_pid"
wait "$agent_pid" || true
exec 7>&-
wait_for 10 sh -c "! kill -0 $box_pid 2>/dev/null" || fail "kivbox still connected"
kill "$notify_pid" "$listener_pid"
wait "$notify_pid" "$listener_pid" 2>/dev/null || true
unset NSS_WRAPPER_PASSWD NSS_WRAPPER_GROUP
rm -rf "$host"

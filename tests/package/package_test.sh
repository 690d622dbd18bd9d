#!/usr/bin/env bash
# The Debian packages built from a build tree, then installed, upgraded and purged in a private
# mount and network namespace: /etc (so /etc/ld.so.preload and /etc/kiv), /opt, the systemd unit
# directory, /var/lib (dpkg's database, deb-systemd-helper's state), /var/log, /run and /dev/shm
# are overlays or fresh tmpfs there, so the machine's own files are never touched. Before that,
# lintian checks both packages and systemd-analyze rates the unit's sandbox.
#   package_test.sh BUILD_DIR
# Needs root (exit 77, skipped, without it).
set -euo pipefail

if [ "${1:-}" != "--inside" ]; then
    build=$(realpath "${1:?usage: package_test.sh BUILD_DIR}")
    script=$(realpath "$0")
    if [ "$(id -u)" -ne 0 ]; then
        echo "SKIPPED: needs root"
        exit 77
    fi
    work=$(mktemp -d /tmp/kiv-package-test.XXXXXX)
    trap 'rm -rf "$work"' EXIT

    # Build the packages, then an upgrade of kiv: the same files under a later version.
    (cd "$build" && cpack -G DEB -B "$work/pkg") >"$work/cpack.log" 2>&1 || {
        cat "$work/cpack.log"
        exit 1
    }
    deb=$(ls "$work"/pkg/kiv_*.deb)
    dpkg-deb -R "$deb" "$work/upgrade"
    sed -i 's/^Version: \(.*\)$/Version: \1+1/' "$work/upgrade/DEBIAN/control"
    dpkg-deb -b "$work/upgrade" "$work/kiv-upgrade.deb" >/dev/null
    if dpkg-deb -f "$deb" Depends | grep -qi qt; then
        echo "FAIL: the kiv package pulls Qt: $(dpkg-deb -f "$deb" Depends)"
        exit 1
    fi

    # lintian accepts both packages (overrides, each with its reason, only for the /opt/kiv
    # layout: the agent reads DAZaver.ini beside itself).
    if ! lintian --fail-on error --display-level ">=warning" "$work"/pkg/*.deb >"$work/lintian.log" 2>&1; then
        cat "$work/lintian.log"
        echo "FAIL: lintian found errors"
        exit 1
    fi
    sed 's/^/lintian: /' "$work/lintian.log"
    # The unit's sandbox as systemd rates it: exposure at most 4.5 ("OK").
    unit="$work/upgrade/lib/systemd/system/kivagent.service"
    exposure=$(systemd-analyze security --offline=yes "$unit" 2>&1 |
        sed -n 's/.*Overall exposure level for kivagent.service: \([0-9.]*\) .*/\1/p')
    echo "kivagent.service exposure: ${exposure:-unknown}"
    if [ -z "$exposure" ] || ! awk -v e="$exposure" 'BEGIN { exit !(e <= 4.5) }'; then
        systemd-analyze security --offline=yes "$unit" || true
        echo "FAIL: the unit's exposure is ${exposure:-not rated}, above 4.5"
        exit 1
    fi

    # And an upgrade whose loader does not load.
    cp -a "$work/upgrade" "$work/broken"
    sed -i 's/^Version: \(.*\)+1$/Version: \1+2/' "$work/broken/DEBIAN/control"
    echo "not a library" >"$work/broken/opt/kiv/libkivws2.so"
    dpkg-deb -b "$work/broken" "$work/kiv-broken.deb" >/dev/null

    unshare --mount --net --propagation private "$script" --inside "$build" "$work"
    exit $?
fi

build=$2
work=$3
source=$(realpath "$(dirname "$(realpath "$0")")/../..")
deb=$(ls "$work"/pkg/kiv_*.deb)
tool_deb=$(ls "$work"/pkg/kiv-settings-tool_*.deb 2>/dev/null || true)
upgrade="$work/kiv-upgrade.deb"
kivbox_out="$work/kivbox.out"

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
step() {
    echo "== $*"
}

# --- the private host -----------------------------------------------------------------------
mkdir -p "$work/ns"
mount -t tmpfs kiv-package-test "$work/ns"
for dir in /etc /opt /var/lib /var/log "$(realpath /lib/systemd/system)"; do
    mkdir -p "$work/ns/upper$dir" "$work/ns/work$dir"
    mount -t overlay overlay \
        -o "lowerdir=$dir,upperdir=$work/ns/upper$dir,workdir=$work/ns/work$dir" "$dir"
done
mount -t tmpfs tmpfs /run
mount -t tmpfs -o mode=1777 tmpfs /dev/shm
ip link set lo up
# 10.200.0.0/24 answered locally but through a route, so programs see a remote destination.
ip route add local 10.200.0.0/24 dev lo
ip route add default dev lo

# Programs start cleanly: they end with 0 and say nothing about a preloaded library.
programs_start() {
    local err
    err=$(/bin/true 2>&1 && /bin/ls / 2>&1 >/dev/null && bash -c 'exit 0' 2>&1) ||
        fail "a program failed to start: $err"
    [ -z "$err" ] || fail "programs complain: $err"
}
preload_entries() {
    if [ -f /etc/ld.so.preload ]; then grep -c "^/opt/kiv/libkivws2.so$" /etc/ld.so.preload; else echo 0; fi
}
registered_chains() {
    /opt/kiv/KivDriverRegister q | grep -c "Protocol: ZQ LSP over " || true
}
nothing_left() {
    [ ! -e /opt/kiv ] || fail "/opt/kiv remains: $(find /opt/kiv)"
    [ ! -e /etc/kiv ] || fail "/etc/kiv remains: $(find /etc/kiv)"
    [ ! -e /lib/systemd/system/kivagent.service ] || fail "the unit remains"
    [ ! -e /etc/systemd/system/multi-user.target.wants/kivagent.service ] || fail "the unit link remains"
    [ ! -L /etc/systemd/system/kivagent.service ] || fail "the unit stays masked"
    local state
    state=$(find /var/lib/systemd -name "*kivagent*" 2>/dev/null)
    [ -z "$state" ] || fail "deb-systemd-helper's state remains: $state"
    if [ -f /etc/ld.so.preload ] && grep -q kiv /etc/ld.so.preload; then
        fail "/etc/ld.so.preload still names Kiv: $(cat /etc/ld.so.preload)"
    fi
    ! dpkg-query -W kiv >/dev/null 2>&1 || fail "dpkg still knows kiv"
    ! ls /var/lib/dpkg/info/kiv.* >/dev/null 2>&1 || fail "dpkg's database holds kiv's files"
    [ ! -e /run/kiv ] || fail "/run/kiv remains"
    programs_start
}
wait_for() {  # wait_for SECONDS COMMAND...
    local limit=$(($1 * 10))
    shift
    for ((i = 0; i < limit; i++)); do
        if "$@"; then return 0; fi
        sleep 0.1
    done
    return 1
}
# Running, not a zombie left for its parent.
alive() {
    local state
    state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) || return 1
    [ -n "$state" ] && [ "$state" != Z ]
}
agent_pid=""
holder=""
notify_pid=""
listener_pid=""
session_pid=""
carl_pid=""
cleanup() {
    for pid in $agent_pid $box_pid $holder $notify_pid $listener_pid $session_pid $carl_pid; do
        kill -KILL "$pid" 2>/dev/null || true
    done
}
trap cleanup EXIT
start_agent() {
    /opt/kiv/KivAgent &
    agent_pid=$!
    wait_for 10 /opt/kiv/kivconfig status >/dev/null || fail "the agent did not start"
}
box_pid=""
start_box() {
    : >"$kivbox_out"
    # kivbox runs on after the end of its stdin, until the agent closes.
    "$build/bin/kivbox" --no-answer </dev/null >"$kivbox_out" 2>&1 &
    box_pid=$!
    wait_for 10 grep -q CONNECTED "$kivbox_out" || fail "kivbox did not connect: $(cat "$kivbox_out")"
}
# A connect that goes through the hook (a refused one: nothing listens there).
connect_out() {
    bash -c "exec 3<>/dev/tcp/10.200.0.2/$1" 2>/dev/null || true
}
notified() {
    grep -q "RECV cmd=2 (notify) bsid=1 .* dst=10.200.0.2:$1 proto=6" "$kivbox_out"
}

programs_start

# The steps up to the kernel form's install the library form, whatever this kernel supports.
export KIV_PROVIDER_FORM=library

# --- a preload entry is never written for a loader that is missing or does not load ----------
for broken in missing empty text; do
    step "configure with the loader $broken"
    dpkg --unpack "$deb" >/dev/null
    case $broken in
    missing) rm /opt/kiv/libkivws2.so ;;
    empty) : >/opt/kiv/libkivws2.so ;;
    text) echo "not a library" >/opt/kiv/libkivws2.so ;;
    esac
    if dpkg --configure kiv >"$work/configure.log" 2>&1; then
        fail "configure succeeded with the loader $broken"
    fi
    grep -q "libkivws2.so is missing or does not load" "$work/configure.log" ||
        fail "no reason given: $(cat "$work/configure.log")"
    [ "$(preload_entries)" -eq 0 ] || fail "preload entry written with the loader $broken"
    programs_start
    # (dpkg warns that it cannot remove the mount point /opt.)
    dpkg --purge kiv >"$work/purge.log" 2>&1 || fail "purge: $(cat "$work/purge.log")"
    nothing_left
done

# --- install -----------------------------------------------------------------------------------
step "install"
dpkg -i "$deb" ${tool_deb:+"$tool_deb"} >"$work/install.log" 2>&1 || fail "install: $(cat "$work/install.log")"
[ "$(preload_entries)" -eq 1 ] || fail "preload: $(cat /etc/ld.so.preload)"
[ "$(registered_chains)" -ge 2 ] || fail "KivDriver not registered: $(/opt/kiv/KivDriverRegister q)"
[ -L /etc/systemd/system/multi-user.target.wants/kivagent.service ] || fail "the unit is not enabled"
dpkg-query -W -f='${Conffiles}\n' kiv | grep -q "/opt/kiv/DAZaver.ini" || fail "DAZaver.ini is no conffile"
dpkg-query -W -f='${Conffiles}\n' kiv | grep -q "/etc/kiv/SysProc.ini" || fail "SysProc.ini is no conffile"
programs_start
if [ -n "$tool_deb" ]; then
    step "the settings tool comes and goes on its own"
    [ -x /opt/kiv/KivSettingTool ] || fail "KivSettingTool not installed"
    dpkg --purge kiv-settings-tool >/dev/null || fail "cannot remove the settings tool"
    [ ! -e /opt/kiv/KivSettingTool ] || fail "KivSettingTool remains"
    [ -x /opt/kiv/KivAgent ] || fail "the agent went with the settings tool"
fi

step "install again: nothing doubles"
chains=$(registered_chains)
dpkg -i "$deb" >/dev/null 2>&1 || fail "reinstall failed"
[ "$(preload_entries)" -eq 1 ] || fail "preload after reinstall: $(cat /etc/ld.so.preload)"
[ "$(registered_chains)" -eq "$chains" ] || fail "registration doubled: $(/opt/kiv/KivDriverRegister q)"

step "monitoring the host turned off stays off through a reinstall"
/opt/kiv/KivDriverRegister u >/dev/null
dpkg -i "$deb" >"$work/reinstall.log" 2>&1 || fail "reinstall: $(cat "$work/reinstall.log")"
[ "$(registered_chains)" -eq 0 ] || fail "the reinstall registered KivDriver again"
grep -q "KivDriverRegister u); left so" "$work/reinstall.log" || fail "no note: $(cat "$work/reinstall.log")"
/opt/kiv/KivDriverRegister i >/dev/null
[ "$(registered_chains)" -eq "$chains" ] || fail "KivDriverRegister i did not bring it back"

step "a program started now is monitored"
start_agent
start_box
connect_out 81
wait_for 10 notified 81 || fail "connect not notified: $(cat "$kivbox_out")"
status=$(setpriv --reuid=65534 --regid=65534 --clear-groups /opt/kiv/kivconfig status) ||
    fail "kivconfig status as nobody: $status"
wait_for 10 sh -c '/opt/kiv/kivconfig status | grep -q "1 notified to the box"' ||
    fail "status: $(/opt/kiv/kivconfig status)"
/opt/kiv/kivconfig status | grep -q "Box:      connected from 127.0.0.1" || fail "status box"

# --- upgrade ---------------------------------------------------------------------------------
step "upgrade"
sleep 600 &
holder=$!
wait_for 5 grep -q "/opt/kiv/libkivws2.so" "/proc/$holder/maps" || fail "the loader is not preloaded"
inode_before=$(stat -c %i /opt/kiv/libkivws2.so)
sed -i 's/^KivSetTool=2$/KivSetTool=3/' /opt/kiv/DAZaver.ini  # the administrator's change
dpkg -i "$upgrade" >"$work/upgrade.log" 2>&1 || fail "upgrade: $(cat "$work/upgrade.log")"
case $(dpkg-query -W -f='${Version}' kiv) in *+1) ;; *) fail "not upgraded" ;; esac
[ "$(stat -c %i /opt/kiv/libkivws2.so)" != "$inode_before" ] || fail "the loader was rewritten in place"
# The program that had the old loader mapped runs on with it, untouched.
kill -0 "$holder" || fail "a running program died in the upgrade"
grep -q "/opt/kiv/libkivws2.so (deleted)" "/proc/$holder/maps" || fail "old loader not kept by its program"
kill "$holder"
wait "$holder" 2>/dev/null || true
holder=""
grep -q "^KivSetTool=3$" /opt/kiv/DAZaver.ini || fail "the administrator's DAZaver.ini was not kept"
[ "$(preload_entries)" -eq 1 ] || fail "preload after upgrade: $(cat /etc/ld.so.preload)"
[ "$(registered_chains)" -eq "$chains" ] || fail "registration changed in the upgrade"
programs_start
connect_out 82
wait_for 10 notified 82 || fail "connect after the upgrade not notified: $(cat "$kivbox_out")"

step "kivconfig status with the agent stopped"
kill -TERM "$agent_pid"
wait "$agent_pid" || true
set +e
status=$(setpriv --reuid=65534 --regid=65534 --clear-groups /opt/kiv/kivconfig status)
code=$?
set -e
[ "$code" -eq 4 ] || fail "kivconfig status gave $code for a stopped agent: $status"
echo "$status" | grep -q "Agent:    not running: stopped " || fail "status: $status"
# The agent closed the box's connection at its stop.
wait_for 10 sh -c "! kill -0 $box_pid 2>/dev/null" || fail "kivbox still connected"

# --- the agent under its unit's sandbox (systemd's restrictions applied by hand) --------------
source "$source/tests/package/sandboxed_agent.sh"

step "an upgrade whose loader does not load takes the preload entry out"
if dpkg -i "$work/kiv-broken.deb" >"$work/broken.log" 2>&1; then
    fail "an upgrade with a broken loader was configured"
fi
[ "$(preload_entries)" -eq 0 ] || fail "preload entry kept for a broken loader"
programs_start
dpkg -i "$upgrade" >"$work/upgrade.log" 2>&1 || fail "reinstall after the broken upgrade: $(cat "$work/upgrade.log")"
[ "$(preload_entries)" -eq 1 ] || fail "preload entry not back"
[ "$(registered_chains)" -eq "$chains" ] || fail "registration lost: $(/opt/kiv/KivDriverRegister q)"

# --- remove, then install again --------------------------------------------------------------
step "remove keeps the configuration; installing again enables the unit and registers KivDriver again"
dpkg -r kiv >"$work/remove.log" 2>&1 || fail "remove: $(cat "$work/remove.log")"
[ -f /opt/kiv/DAZaver.ini ] || fail "remove took DAZaver.ini"
[ ! -e /lib/systemd/system/kivagent.service ] || fail "the unit file remains after remove"
[ "$(preload_entries)" -eq 0 ] || fail "preload entry kept after remove"
programs_start
dpkg -i "$upgrade" >"$work/reinstall.log" 2>&1 || fail "install after remove: $(cat "$work/reinstall.log")"
[ -L /etc/systemd/system/multi-user.target.wants/kivagent.service ] || fail "the unit is not enabled again"
[ ! -L /etc/systemd/system/kivagent.service ] || fail "the unit stays masked"
[ "$(preload_entries)" -eq 1 ] || fail "preload entry not back"
[ "$(registered_chains)" -eq "$chains" ] || fail "KivDriver not registered again: $(/opt/kiv/KivDriverRegister q)"

# --- purge (prerm stops an agent running without systemd) ------------------------------------
step "purge"
start_agent
dpkg --purge kiv >"$work/purge.log" 2>&1 || fail "purge: $(cat "$work/purge.log")"
! alive "$agent_pid" || fail "the agent still runs after the purge"
wait "$agent_pid" || true
nothing_left
connect_out 83

# --- another library's preload entries are left as they were --------------------------------
step "other preload entries stay"
libc=$(ldd /bin/true | awk '/libc.so/ { print $3 }')
printf '%s\n%s %s\n' "$libc" "$libc" "$libc" >/etc/ld.so.preload
cp /etc/ld.so.preload "$work/preload.before"
dpkg -i "$deb" >/dev/null 2>&1 || fail "install beside other entries"
[ "$(preload_entries)" -eq 1 ] || fail "preload: $(cat /etc/ld.so.preload)"
head -2 /etc/ld.so.preload | cmp -s - "$work/preload.before" || fail "other entries changed: $(cat /etc/ld.so.preload)"
dpkg --purge kiv >/dev/null 2>&1
cmp -s /etc/ld.so.preload "$work/preload.before" || fail "purge changed other entries: $(cat /etc/ld.so.preload)"
rm /etc/ld.so.preload
nothing_left

# --- the kernel form, where the kernel supports it --------------------------------------------
kernel_rules() {
    { iptables -w -t security -S; iptables -w -t mangle -S; } 2>/dev/null | grep -c KIV_OUTPUT || true
}
kernel_form_registered() {
    /opt/kiv/KivDriverRegister q | grep -q "Protocol: ZQ LSP kernel form"
}
cgroup_root=$(awk '$3 == "cgroup2" { print $2; exit }' /proc/self/mounts)
if ! command -v iptables >/dev/null || [ -z "$cgroup_root" ]; then
    echo "== the kernel form: not supported here (iptables, cgroup v2), skipped"
    echo "PASSED"
    exit 0
fi
unset KIV_PROVIDER_FORM
# The BPF programs (the registrar's check, the agent's) go to a cgroup of this test's own.
own_cgroup=$cgroup_root$(sed -n 's/^0:://p' /proc/self/cgroup)
test_cgroup=$cgroup_root/kiv-package-test-$$
mkdir "$test_cgroup"
echo $$ >"$test_cgroup/cgroup.procs"
export KIV_CGROUP=$test_cgroup
trap 'cleanup; wait; echo $$ >"$own_cgroup/cgroup.procs"; rmdir "$test_cgroup" 2>/dev/null || true' EXIT
# Another host on a veth pair: its address is remote for the kernel's rules too.
ip netns add kivpkg
ip link add kivp0 type veth peer name kivp1 netns kivpkg
ip addr add 192.0.2.1/24 dev kivp0
ip link set kivp0 up
ip -n kivpkg addr add 192.0.2.2/24 dev kivp1
ip -n kivpkg link set kivp1 up

step "the kernel form: installed where the kernel supports it, nothing preloaded, its rules set"
dpkg -i "$deb" >"$work/install.log" 2>&1 || fail "install: $(cat "$work/install.log")"
kernel_form_registered || fail "no kernel form: $(/opt/kiv/KivDriverRegister q) $(cat "$work/install.log")"
[ "$(registered_chains)" -eq 0 ] || fail "both forms registered: $(/opt/kiv/KivDriverRegister q)"
[ "$(preload_entries)" -eq 0 ] || fail "the loader is preloaded beside the kernel form"
[ "$(kernel_rules)" -gt 0 ] || fail "no rules"
programs_start

step "the kernel form: a flow of a program without the hook is held and notified"
start_agent
wait_for 10 sh -c '/opt/kiv/kivconfig status | grep -q "^Provider: kernel form"' ||
    fail "the agent serves no kernel form: $(/opt/kiv/kivconfig status)"
start_box
bash -c "exec 3<>/dev/tcp/192.0.2.2/85" 2>/dev/null || true
wait_for 10 grep -q "RECV cmd=2 (notify) bsid=1 .* dst=192.0.2.2:85 proto=6" "$kivbox_out" ||
    fail "not notified: $(cat "$kivbox_out")"
wait_for 5 sh -c '/opt/kiv/kivconfig status | grep -q "Provider: kernel form: 1 flows held"' ||
    fail "kivconfig status: $(/opt/kiv/kivconfig status)"

step "the kernel form: an upgrade keeps it"
dpkg -i "$upgrade" >"$work/upgrade.log" 2>&1 || fail "upgrade: $(cat "$work/upgrade.log")"
kernel_form_registered || fail "the upgrade lost the kernel form"
[ "$(registered_chains)" -eq 0 ] || fail "both forms after the upgrade"
[ "$(preload_entries)" -eq 0 ] || fail "the upgrade preloaded the loader"
[ "$(kernel_rules)" -gt 0 ] || fail "no rules after the upgrade"

step "the kernel form: remove takes the rules out before the files go, an install brings them back"
dpkg -r kiv >"$work/remove.log" 2>&1 || fail "remove: $(cat "$work/remove.log")"
! alive "$agent_pid" || fail "the agent still runs after remove"
[ "$(kernel_rules)" -eq 0 ] || fail "rules left after remove: $(iptables -w -t security -S)"
dpkg -i "$upgrade" >"$work/reinstall.log" 2>&1 || fail "install: $(cat "$work/reinstall.log")"
kernel_form_registered || fail "the kernel form is not back: $(/opt/kiv/KivDriverRegister q)"
[ "$(kernel_rules)" -gt 0 ] || fail "no rules after the install"

step "the kernel form: taken out by the administrator, it stays out through an upgrade"
/opt/kiv/KivDriverRegister u >/dev/null
dpkg -i "$upgrade" >"$work/reinstall.log" 2>&1 || fail "reinstall: $(cat "$work/reinstall.log")"
! kernel_form_registered || fail "the upgrade registered the kernel form again"
[ "$(kernel_rules)" -eq 0 ] || fail "rules after the upgrade"
[ "$(preload_entries)" -eq 0 ] || fail "the upgrade preloaded the loader"
/opt/kiv/KivDriverRegister i kernel | grep -q "Install successully" || fail "i kernel"

step "the kernel form: purge leaves no rule behind"
dpkg --purge kiv >"$work/purge.log" 2>&1 || fail "purge: $(cat "$work/purge.log")"
[ "$(kernel_rules)" -eq 0 ] || fail "rules left after purge: $(iptables -w -t security -S)"
nothing_left
echo "PASSED"

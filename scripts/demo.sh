#!/usr/bin/env bash
# The whole system on this host, as a newcomer sees it (needs root: it runs in a private network
# and mount namespace with its own /run and /dev/shm, and a cgroup of its own that it removes at
# the end, so it touches nothing outside run/demo but the build in build/ and the packages it
# installs):
#   - KivAgent in a local directory, with the provider registered as the package registers it:
#     the kernel form (its rules in the demo's network namespace, its BPF programs in the demo's
#     cgroup), or the library form where the kernel cannot hold flows;
#   - kivbox connected as the box, printing what it receives and answering logon events;
#   - a logon of CORP\alice (a demo domain user: private account and group files, host files of
#     a domain member) and, in her session, three programs connecting to another host: bash, a
#     static program and a program making the raw connect system call.
# The lines prefixed "box |" are what the box receives; see README.md for what they mean.
# Installing and building show one line per step; their whole output goes to run/demo/setup.log.
set -euo pipefail
self="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"
cd "$(dirname "$self")/.."
root=$(pwd)
demo="$root/run/demo"
log="$demo/setup.log"

# step TEXT COMMAND...: one line for the step; on failure the end of the log.
step() {
  echo "== $1"
  shift
  echo "== $*" >>"$log"
  if ! "$@" >>"$log" 2>&1; then
    echo "   failed; the end of run/demo/setup.log:"
    tail -n 20 "$log" | sed 's/^/   /'
    exit 1
  fi
}

if [ "${1:-}" != "--inside" ]; then
  [ "$(id -u)" -eq 0 ] || exec sudo bash "$self" "$@"
  rm -rf "$demo"
  mkdir -p "$demo"
  echo "== setting up (the whole output: run/demo/setup.log)"
  step "installing what is missing" bash scripts/install-deps.sh
  step "configuring the build" cmake -S . -B build -G Ninja
  step "building KivAgent, KivDriver, KivDriverRegister, the loader, kivbox and two probes" \
    cmake --build build --target KivAgent KivDriver KivDriverRegister kivws2 kivbox login_session \
    flow_probe flow_probe_static
  exec unshare --net --mount --propagation private --fork bash "$self" --inside
fi

mkdir -p "$demo/install" "$demo/system" "$demo/host/var/run" "$demo/nss"
cp "$root"/build/bin/{KivAgent,KivDriver.so,KivDriverRegister} "$demo/install/"
cp -r "$root/scripts/demo/host/etc" "$demo/host/"
cp "$root/scripts/demo/passwd" "$root/scripts/demo/group" "$demo/nss/"
: > "$demo/host/var/run/utmp"
chmod 0755 "$demo" "$demo/install" "$demo/system"

# This namespace: its own /run (the agent's runtime directory /run/kiv) and named objects,
# loopback up, and another host, 10.200.0.2, in a namespace of its own on a veth pair (the
# "internet" of the demo: nothing listens there, so connections to it are refused).
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /dev/shm
ip link set lo up
ip netns add kivdemo-other
ip link add kivdemo0 type veth peer name kivdemo1 netns kivdemo-other
ip addr add 10.200.0.1/24 dev kivdemo0
ip link set kivdemo0 up
ip -n kivdemo-other addr add 10.200.0.2/24 dev kivdemo1
ip -n kivdemo-other link set kivdemo1 up

export KIV_SYSTEM_DIR="$demo/system" KIV_HOST_ROOT="$demo/host"
export NSS_WRAPPER_PASSWD="$demo/nss/passwd" NSS_WRAPPER_GROUP="$demo/nss/group"
nss_wrapper=$(ls /usr/lib/*/libnss_wrapper.so | head -1)

# The demo's own cgroup, which it and every program it starts join: the kernel form's BPF
# programs attach there (KIV_CGROUP), never to the host's. Removed at the end.
cgroup_root=$(awk '$3 == "cgroup2" { print $2; exit }' /proc/self/mounts)
cgroup_parent="$cgroup_root$(sed -n 's/^0:://p' /proc/self/cgroup)"
cgroup=""
if [ -n "$cgroup_root" ] && mkdir "$cgroup_root/kivdemo-$$" 2>/dev/null; then
  cgroup="$cgroup_root/kivdemo-$$"
  if echo $$ > "$cgroup/cgroup.procs"; then
    export KIV_CGROUP="$cgroup"
  else
    rmdir "$cgroup"
    cgroup=""
  fi
fi
agent="" box=""
finish() {
  [ -z "$agent$box" ] || kill $agent $box 2>/dev/null || true
  wait 2>/dev/null || true
  if [ -n "$cgroup" ]; then
    { echo $$ > "$cgroup_parent/cgroup.procs" && rmdir "$cgroup"; } || echo "== cannot remove $cgroup"
  fi
}
trap finish EXIT

# As the package registers the provider: the kernel form, else the library form.
form=kernel reason=""
if [ -z "$cgroup" ]; then
  reason="no cgroup v2 hierarchy for a cgroup of the demo's own"
else
  echo "== registering KivDriver's kernel form: the kernel holds each new flow for the agent"
  said=$("$demo/install/KivDriverRegister" i kernel 2>&1) || true
  case "$said" in
  *"Install successully"*) printf '%s\n' "$said" ;;
  *) reason=$(printf '%s\n' "$said" | sed -n 's/.*kernel provider: \(.*\), nothing installed\./\1/p')
     [ -n "$reason" ] || reason=$(printf '%s' "$said" | tr '\n' ' ') ;;
  esac
fi
if [ -n "$reason" ]; then
  echo "== the kernel cannot hold flows here ($reason): registering the library form instead"
  form=library
  "$demo/install/KivDriverRegister" i
fi

echo "== starting KivAgent (log: run/demo/install/LOG/KivAgent.log)"
printf '[Logger]\nKivAgent=4\n' > "$demo/install/DAZaver.ini"
LD_PRELOAD="$nss_wrapper" "$demo/install/KivAgent" &
agent=$!
sleep 1

echo "== kivbox connects as the box"
coproc BOX { exec "$root/build/bin/kivbox" --bsid 7001 --quiet-raw 2>&1; }
box=$BOX_PID
show_box() {  # prints what the box received so far
  while IFS= read -r -t 1 line <&"${BOX[0]}"; do echo "box | $line"; done
}
sleep 1; show_box

echo "== CORP\\alice logs on"
# Her programs connect one after the other (scripts/demo/session.sh).
mkdir -m 1777 "$demo/session"
preload="$nss_wrapper"
[ "$form" = kernel ] || preload="$root/build/bin/libkivws2.so $nss_wrapper"
LD_PRELOAD="$preload" \
  "$root/build/test-bin/login_session" "$demo/host/var/run/utmp" 10001 10000,10010,10020 \
  'CORP\alice' -- bash "$root/scripts/demo/session.sh" "$demo/session" \
  "$root/build/test-bin/flow_probe" "$form" &
session=$!
sleep 1; show_box
for step in 1 2 3; do
  while [ ! -e "$demo/session/step$step" ]; do sleep 0.1; done
  show_box
  : > "$demo/session/go$step"
done
: > "$demo/session/end"
wait $session || true
echo "== her session ends: CORP\\alice logs off"
show_box
echo "== done (the agent's side of each step: run/demo/install/LOG/KivAgent.log)"

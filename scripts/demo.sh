#!/usr/bin/env bash
# The whole system on this host, as a newcomer sees it (needs root: it runs in a private network
# and mount namespace with its own /run and /dev/shm, so it touches nothing outside run/demo
# but the build in build/ and the packages it installs):
#   - KivAgent in a local directory, with the provider registered for that directory only;
#   - kivbox connected as the box, printing what it receives and answering logon events;
#   - a logon of CORP\alice (a demo domain user: private account and group files, host files of
#     a domain member) and, in her session, an ordinary program (bash) connecting out with the
#     loader preloaded.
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
  step "building KivAgent, KivDriver, KivDriverRegister, the loader and kivbox" \
    cmake --build build --target KivAgent KivDriver KivDriverRegister kivws2 kivbox login_session
  exec unshare --net --mount --propagation private --fork bash "$self" --inside
fi

mkdir -p "$demo/install" "$demo/system" "$demo/host/var/run" "$demo/nss"
cp "$root"/build/bin/{KivAgent,KivDriver.so,KivDriverRegister} "$demo/install/"
cp -r "$root/scripts/demo/host/etc" "$demo/host/"
cp "$root/scripts/demo/passwd" "$root/scripts/demo/group" "$demo/nss/"
: > "$demo/host/var/run/utmp"
chmod 0755 "$demo" "$demo/install" "$demo/system"

# This namespace: its own /run (the agent's runtime directory /run/kiv) and named objects,
# loopback up, and 10.200.0.0/24 answered locally (the "internet" of the demo), with a default
# route so wildcard-bound sockets get a source address.
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /dev/shm
ip link set lo up
ip route add local 10.200.0.0/24 dev lo
ip route add default dev lo

export KIV_SYSTEM_DIR="$demo/system" KIV_HOST_ROOT="$demo/host"
export NSS_WRAPPER_PASSWD="$demo/nss/passwd" NSS_WRAPPER_GROUP="$demo/nss/group"
nss_wrapper=$(ls /usr/lib/*/libnss_wrapper.so | head -1)

echo "== registering KivDriver in the socket provider catalog"
"$demo/install/KivDriverRegister" i

echo "== starting KivAgent (log: run/demo/install/LOG/KivAgent.log)"
printf '[Logger]\nKivAgent=4\n' > "$demo/install/DAZaver.ini"
LD_PRELOAD="$nss_wrapper" "$demo/install/KivAgent" &
agent=$!
trap 'kill $agent $box 2>/dev/null; wait 2>/dev/null' EXIT
sleep 1

echo "== kivbox connects as the box"
coproc BOX { exec "$root/build/bin/kivbox" --bsid 7001 --quiet-raw 2>&1; }
box=$BOX_PID
show_box() {  # prints what the box received so far
  while IFS= read -r -t 1 line <&"${BOX[0]}"; do echo "box | $line"; done
}
sleep 1; show_box

echo "== CORP\\alice logs on"
# Her program leaves a mark when it has connected and ends when told (a directory she may
# write), so that the box's lines show in order.
mkdir -m 1777 "$demo/session"
LD_PRELOAD="$root/build/bin/libkivws2.so $nss_wrapper" \
  "$root/build/test-bin/login_session" "$demo/host/var/run/utmp" 10001 10000,10010,10020 \
  'CORP\alice' -- bash -c '
    sleep 2
    echo "== in her session, bash connects to 10.200.0.2:80"
    if (exec 3<>/dev/tcp/10.200.0.2/80) 2>/dev/null; then echo "   connected"; else echo "   refused (nothing listens there; the box was told first)"; fi
    : > "$1/session/connected"
    while [ ! -e "$1/session/end" ]; do sleep 0.1; done' _ "$demo" &
session=$!
sleep 1; show_box
while [ ! -e "$demo/session/connected" ]; do sleep 0.1; done
show_box
: > "$demo/session/end"
wait $session || true
echo "== her session ends: CORP\\alice logs off"
show_box
echo "== done (the agent's side of each step: run/demo/install/LOG/KivAgent.log)"

# Shell functions of the Wine stages (scripts/wine-*-stage.sh); sourced, not run. Those that run
# KivAgent.exe with the Linux kivbox as the box use the caller's $wine (the Wine loader), $ini (the
# agent's DAZaver.ini), $agent_address and $box_address, and its fail function.

# wait_for FILE PATTERN SECONDS: until an extended regular expression matches a line of FILE.
wait_for() {
  local deadline=$((SECONDS + $3))
  until [ -f "$1" ] && tr -d '\r' <"$1" | grep -Eq -- "$2"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

# show_tails LINES FILE...: the last LINES lines of each FILE that exists, on standard error,
# without carriage returns and the NULs of UTF-16 logs (what a failed stage shows).
show_tails() {
  local lines=$1 file
  shift
  for file in "$@"; do
    if [ -f "$file" ]; then
      echo "--- $file (last $lines lines)" >&2
      tr -d '\0\r' <"$file" | tail -n "$lines" >&2
    fi
  done
}

# The Linux pids of the KivAgent.exe processes of this WINEPREFIX.
agent_pids() {
  local pid
  for pid in $(pgrep -f 'KivAgent\.exe' || true); do
    # (2>/dev/null first: a process that ended meanwhile fails the input redirection)
    tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ" | grep -qxF "WINEPREFIX=$WINEPREFIX" &&
      echo "$pid"
  done
}

# run_wine SECONDS PROGRAM ARGS...: a Windows program with a time limit, its output without CRs.
run_wine() {
  local limit=$1
  shift
  timeout "$limit" "$wine" "$@" | tr -d '\r'
  return "${PIPESTATUS[0]}"
}

# ini_value SECTION KEY: the value of KEY in SECTION of DAZaver.ini (empty when absent).
ini_value() {
  tr -d '\r' <"$ini" | awk -v section="[$1]" -v key="$2" '
    /^\[/ { inside = (tolower($0) == tolower(section)); next }
    inside { split($0, kv, "="); if (tolower(kv[1]) == tolower(key)) { print substr($0, length(kv[1]) + 2); exit } }'
}

# user_bsid NAME: the bsid stored for user NAME in the user list section (empty when absent).
user_bsid() {
  local count i
  count=$(ini_value UserList BsidNum)
  for ((i = 0; i < ${count:-0}; i++)); do
    if [ "$(ini_value UserList "INIUser$i")" = "$1" ]; then
      ini_value UserList "Bsid$i"
      return
    fi
  done
}

# wait_for_bsid NAME BSID SECONDS
wait_for_bsid() {
  local deadline=$((SECONDS + $3))
  until [ "$(user_bsid "$1")" = "$2" ]; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

# on_box_host COMMAND...: runs COMMAND in the box's network namespace.
on_box_host() {
  nsenter --net="/proc/$box_host_pid/ns/net" "$@"
}

# start_box_host: the box's host, a network namespace held by a sleeping process (its pid in
# box_host_pid, for the caller to end), joined to this one by a veth pair: $agent_address here,
# $box_address there.
start_box_host() {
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
}

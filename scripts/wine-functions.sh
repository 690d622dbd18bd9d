# Shell functions of the Wine stages (sourced by scripts/wine-*-stage.sh).

# wait_for FILE PATTERN SECONDS: until an extended regular expression matches a line of FILE.
wait_for() {
  local deadline=$((SECONDS + $3))
  until [ -f "$1" ] && tr -d '\r' <"$1" | grep -Eq -- "$2"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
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

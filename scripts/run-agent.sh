#!/usr/bin/env bash
# Installs what is missing, builds, and runs KivAgent in the foreground from a local directory
# (./run/agent) with a default DAZaver.ini; its log is run/agent/LOG/KivAgent.log. Ctrl+C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja
cmake --build build -j "$(nproc)"

dir=run/agent
mkdir -p "$dir"
cp -f build/bin/KivAgent "$dir/"
[ -f "$dir/DAZaver.ini" ] || cp docs/DAZaver.default.ini "$dir/DAZaver.ini"
echo "KivAgent runs in $dir; log: $dir/LOG/KivAgent.log (Ctrl+C stops it)"
( tail -n 0 -F "$dir/LOG/KivAgent.log" 2>/dev/null & echo $! > "$dir/.tail.pid" )
trap 'kill "$(cat "$dir/.tail.pid")" 2>/dev/null || true' EXIT
"$dir/KivAgent"

#!/usr/bin/env bash
# Cross-builds the Windows programs and unit tests with mingw-w64 into build-win64/.
# Usage: scripts/cross-build.sh [jobs] [target...]  (default: the Windows deliverables)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${1:-$(nproc)}
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(platform common)
fi
cmake -S . -B build-win64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_BUILD_TESTS=ON -DKIV_BUILD_BENCH=OFF -DKIV_BUILD_GUI=OFF
cmake --build build-win64 -j "$jobs" --target "${targets[@]}"

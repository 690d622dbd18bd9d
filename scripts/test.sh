#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build with all tests, the
# unit tests again under ASan+UBSan, a short fuzzing run, then the Windows stage (the cross-build
# and its tests under Wine, scripts/test-wine.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

cmake -S . -B build -G Ninja -DKIV_BUILD_TESTS=ON -DKIV_BUILD_BENCH=ON -DKIV_BUILD_GUI=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

cmake -S . -B build-asan -G Ninja -DKIV_SANITIZE=address -DKIV_BUILD_BENCH=OFF
# Only the unit tests run under the sanitizers: build just them (and the programs they start).
cmake --build build-asan -j "$jobs" --target unit_common unit_platform unit_agent unit_driver \
  unit_setting_tool
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -L unit

# A short fuzzing run of every parser of peer input (clang's libFuzzer).
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DKIV_BUILD_TESTS=OFF -DKIV_BUILD_BENCH=OFF -DKIV_BUILD_FUZZ=ON
cmake --build build-fuzz -j "$jobs"
for target in build-fuzz/fuzz-bin/fuzz_*; do
  name=$(basename "$target"); name=${name#fuzz_}
  work=$(mktemp -d)
  dict=(); [ -f "tests/fuzz/$name.dict" ] && dict=(-dict="tests/fuzz/$name.dict")
  "$target" -max_total_time=30 "${dict[@]}" "$work" "tests/fuzz/corpus/$name"
  rm -rf "$work"
done
echo "fuzzing: no crash found"

bash scripts/test-wine.sh "$jobs"

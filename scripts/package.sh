#!/usr/bin/env bash
# Installs what is missing, builds, and makes the Debian packages in packages/:
#   kiv_VERSION_ARCH.deb                the agent, the hook, the registrar and kivconfig
#   kiv-settings-tool_VERSION_ARCH.deb  the Qt settings dialog
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DKIV_BUILD_GUI=ON
cmake --build build -j "$(nproc)"
(cd build && cpack -G DEB -B "$PWD/../packages")
rm -rf packages/_CPack_Packages
ls -1 packages/*.deb

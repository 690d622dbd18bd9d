#!/usr/bin/env bash
# Installs what is missing, builds, and makes the Debian packages in packages/:
#   kiv_VERSION_ARCH.deb                the agent, the hook, the registrar and kivconfig
#   kiv-settings-tool_VERSION_ARCH.deb  the Qt settings dialog
# The Maintainer field is "$DEBFULLNAME <$DEBEMAIL>" when DEBEMAIL is set (Debian's variables, as
# dch reads them), else the project's maintainers (cmake -DKIV_PACKAGE_MAINTAINER=... sets it
# for good).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
maintainer=()
if [ -n "${DEBEMAIL:-}" ]; then
  maintainer=(-DKIV_PACKAGE_MAINTAINER="${DEBFULLNAME:-$DEBEMAIL} <$DEBEMAIL>")
fi
cmake -S . -B build -G Ninja -DKIV_BUILD_GUI=ON "${maintainer[@]}"
cmake --build build -j "$(nproc)"
(cd build && cpack -G DEB -B "$PWD/../packages")
rm -rf packages/_CPack_Packages
ls -1 packages/*.deb

#!/usr/bin/env bash
# Builds the Windows package with wixl: build-win64/Kiv-<version>-x64.msi from the four programs
# in build-win64/bin (scripts/cross-build.sh builds them) and packaging/windows/.
# Usage: scripts/package-windows.sh [BIN_DIR [OUTPUT_DIR]]
# KIV_PACKAGE_VERSION overrides the project's version (the upgrade test builds a later one).
# Windows Installer compares the first three fields only: a release that should replace the one
# before it raises one of those.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build-win64/bin}
out=${2:-build-win64}

for tool in wixl msibuild; do
  if ! command -v "$tool" >/dev/null; then
    echo "package-windows: $tool is missing (Debian packages wixl and msitools)" >&2
    exit 1
  fi
done

# Every program of the package, with the CMake target that makes it.
declare -A targets=([KivAgent.exe]=KivAgent [KivDriver.dll]=KivDriver
                    [KivDriverRegister.exe]=KivDriverRegister [KivSettingTool.exe]=KivSettingTool)
missing=0
for file in KivAgent.exe KivDriver.dll KivDriverRegister.exe KivSettingTool.exe; do
  if [ ! -f "$bin/$file" ]; then
    echo "package-windows: $bin/$file is missing (build it: scripts/cross-build.sh 2 ${targets[$file]})" >&2
    missing=1
  fi
done
((missing == 0)) || exit 1

version=${KIV_PACKAGE_VERSION:-$(sed -n 's/^project(Kiv VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)}
[ -n "$version" ] || { echo "package-windows: no version in CMakeLists.txt" >&2; exit 1; }
mkdir -p "$out"
msi="$(readlink -f "$out")/Kiv-$version-x64.msi"
rm -f "$msi"
# wixl finds the files by their names in its working directory only.
files=$(mktemp -d /tmp/kiv-msi-files.XXXXXX)
trap 'rm -rf "$files"' EXIT
cp "$bin/KivAgent.exe" "$bin/KivDriver.dll" "$bin/KivDriverRegister.exe" \
  "$bin/KivSettingTool.exe" packaging/windows/DAZaver.ini packaging/windows/Kiv.wxs "$files/"
(cd "$files" && wixl -a x64 -D Version="$version" -o "$msi" Kiv.wxs)

# What wixl cannot say. DAZaver.ini is the administrator's once installed: installed only where
# none is (never overwrite, 0x80), left at removal (permanent, 0x10), a 64-bit component (0x100).
# The programs carry their version resource: with the version in the file table an installation
# replaces older copies of them (an unversioned entry never replaces a versioned file), and a
# versioned file has no content hash.
msibuild "$msi" -q "UPDATE \`Component\` SET \`Attributes\` = 400 WHERE \`Component\` = 'Configuration'"
# The rollback actions: an installed program (18), return ignored (0x40), in the rollback part
# of the script (0x100 | 0x400), without impersonation (0x800). wixl drops the rollback bits.
for action in RollbackRegisterProvider RollbackUnregisterProvider; do
  msibuild "$msi" -q "UPDATE \`CustomAction\` SET \`Type\` = 3410 WHERE \`Action\` = '$action'"
done
for file in KivAgent.exe KivDriver.dll KivDriverRegister.exe KivSettingTool.exe; do
  msibuild "$msi" -q "UPDATE \`File\` SET \`Version\` = '$version' WHERE \`File\` = '$file'"
  msibuild "$msi" -q "DELETE FROM \`MsiFileHash\` WHERE \`File_\` = '$file'"
done
echo "package-windows: $msi"

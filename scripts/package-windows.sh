#!/usr/bin/env bash
# Builds the Windows package with wixl: build-win64/Kiv-<version>-x64.msi from the four programs
# in build-win64/bin (scripts/cross-build.sh builds them) and packaging/windows/. The package
# holds the programs stripped; their symbols stay beside the build, in OUTPUT_DIR/symbols/
# (<program>.debug, named by each program's debug link), for reading crash dumps.
# Usage: scripts/package-windows.sh [BIN_DIR [OUTPUT_DIR]]
# KIV_PACKAGE_VERSION overrides the project's version (the upgrade test builds a later one).
# Windows Installer compares the first three fields only; the package replaces an installed Kiv
# of the same three fields too (another build of this version), and of any older version.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build-win64/bin}
out=${2:-build-win64}

objcopy=x86_64-w64-mingw32-objcopy
for tool in wixl msibuild msiinfo "$objcopy"; do
  if ! command -v "$tool" >/dev/null; then
    echo "package-windows: $tool is missing (Debian packages wixl, msitools and binutils-mingw-w64-x86-64)" >&2
    exit 1
  fi
done
# The largest package this may build: a larger one carries what it should not (symbols).
max_bytes=$((4 * 1024 * 1024))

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
cp packaging/windows/DAZaver.ini packaging/windows/Kiv.wxs "$files/"
symbols="$(readlink -f "$out")/symbols"
mkdir -p "$symbols"
for file in KivAgent.exe KivDriver.dll KivDriverRegister.exe KivSettingTool.exe; do
  "$objcopy" --only-keep-debug "$bin/$file" "$symbols/$file.debug"
  "$objcopy" --strip-all "--add-gnu-debuglink=$symbols/$file.debug" "$bin/$file" "$files/$file"
done
(cd "$files" && wixl -a x64 -D Version="$version" -o "$msi" Kiv.wxs)

# What wixl cannot say. DAZaver.ini is the administrator's once installed: installed only where
# none is (never overwrite, 0x80), left at removal (permanent, 0x10), a 64-bit component (0x100).
# The programs carry their version resource: with the version in the file table an installation
# replaces older copies of them (an unversioned entry never replaces a versioned file), and a
# versioned file has no content hash.
msibuild "$msi" -q "UPDATE \`Component\` SET \`Attributes\` = 400 WHERE \`Component\` = 'Configuration'"
# The rollback actions: an installed program (18), return ignored (0x40), in the rollback part
# of the script (0x100 | 0x400), without impersonation (0x800). wixl drops the rollback bits.
# The upgrade range includes its maximum, this version (0x100 | 0x200): wixl drops
# IncludeMaximum. The attributes are part of the row's key, so the row is written anew.
upgrade_code=$(sed -n 's/.*<Upgrade Id="\([0-9A-F-]*\)".*/\1/p' packaging/windows/Kiv.wxs)
msibuild "$msi" -q "DELETE FROM \`Upgrade\` WHERE \`ActionProperty\` = 'WIX_UPGRADE_DETECTED'"
msibuild "$msi" -q "INSERT INTO \`Upgrade\` (\`UpgradeCode\`, \`VersionMin\`, \`VersionMax\`, \`Attributes\`, \`ActionProperty\`) VALUES ('{$upgrade_code}', '0.0.0', '$version', 768, 'WIX_UPGRADE_DETECTED')"
upgrade_rows=$(msiinfo export "$msi" Upgrade)
grep -q "	$version		768		WIX_UPGRADE_DETECTED" <<<"$upgrade_rows" || {
  echo "package-windows: the upgrade range does not include $version" >&2
  exit 1
}
for action in RollbackRegisterProvider RollbackUnregisterProvider; do
  msibuild "$msi" -q "UPDATE \`CustomAction\` SET \`Type\` = 3410 WHERE \`Action\` = '$action'"
done
for file in KivAgent.exe KivDriver.dll KivDriverRegister.exe KivSettingTool.exe; do
  msibuild "$msi" -q "UPDATE \`File\` SET \`Version\` = '$version' WHERE \`File\` = '$file'"
  msibuild "$msi" -q "DELETE FROM \`MsiFileHash\` WHERE \`File_\` = '$file'"
done
size=$(stat -c %s "$msi")
if ((size > max_bytes)); then
  echo "package-windows: $msi is $size bytes, more than $max_bytes" >&2
  exit 1
fi
echo "package-windows: $msi ($size bytes; symbols in $symbols)"

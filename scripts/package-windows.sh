#!/usr/bin/env bash
# Builds the Windows Installer package orbix-agent-<version>-x64.msi from the cross-build, with
# Debian's wixl and the WiX source packaging/windows/orbix-agent.wxs.
#   scripts/package-windows.sh          release cross-build in build/windows-release, package in build/package
#   --build-dir DIR     package the programs of an existing cross-build instead (nothing is built)
#   --out DIR           where the package is written (default build/package)
#   --version V         MAJOR.MINOR.HOTFIX-BUILD (default: the agent's own, from src/utils/version.hpp);
#                       for test packages only: the programs keep the version they were built with
#   --zip               also the release of the Windows build, orbix-agent-<version>-windows-x64.zip:
#                       the package, README.md and INSTALL.md
# The package holds the four programs in "Program Files\Brennock\Orbix Identity Agent" and the
# service velkorn-service (LocalSystem, automatic start). Its product version is
# MAJOR.MINOR.BUILD, since Windows Installer compares only three fields: every new build number
# is a major upgrade. Prints the package's path (and the zip's). JOBS sets the release build's parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=""
OUT=$ROOT/build/package
VERSION=""
ZIP=0

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; }
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) BUILD=$(realpath "$2"); shift 2 ;;
    --out) OUT=$2; shift 2 ;;
    --version) VERSION=$2; shift 2 ;;
    --zip) ZIP=1; shift ;;
    -h | --help) usage; exit 0 ;;
    *) printf 'package-windows.sh: unknown argument "%s"\n' "$1" >&2; usage >&2; exit 64 ;;
  esac
done

[ -n "$VERSION" ] || VERSION=$(sed -n 's/.*kAgentVersion = "\([^"]*\)".*/\1/p' src/utils/version.hpp)
if [[ ! "$VERSION" =~ ^([0-9]+)\.([0-9]+)\.([0-9]+)-([0-9]+)$ ]]; then
  echo "package-windows.sh: version \"$VERSION\" is not MAJOR.MINOR.HOTFIX-BUILD" >&2
  exit 64
fi
MAJOR=$((10#${BASH_REMATCH[1]})) MINOR=$((10#${BASH_REMATCH[2]})) BUILD_NUMBER=$((10#${BASH_REMATCH[4]}))
# Windows Installer's limits for the three fields it compares; the package replaces products of
# versions below 127.0.0 (see its Upgrade element).
if [ "$MAJOR" -gt 126 ] || [ "$MINOR" -gt 255 ] || [ "$BUILD_NUMBER" -gt 65535 ]; then
  echo "package-windows.sh: version \"$VERSION\" does not fit a product version (126.255.65535 at most)" >&2
  exit 64
fi
PRODUCT_VERSION=$MAJOR.$MINOR.$BUILD_NUMBER

command -v wixl >/dev/null || { echo "package-windows.sh: wixl is missing (scripts/setup-windows-deps.sh installs it)" >&2; exit 1; }
if [ -z "$BUILD" ]; then
  deps=$(scripts/setup-windows-deps.sh)
  . scripts/ccache-env.sh
  BUILD=$ROOT/build/windows-release
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake "-DORBIX_WINDOWS_DEPS=$deps" \
    -DCMAKE_BUILD_TYPE=Release -DORBIX_TESTS=OFF >/dev/null
  cmake --build "$BUILD" -j "${JOBS:-$(nproc)}" --target orbix-agent orbix-enroll orbix-credclient orbix-status >&2
fi
programs=(src/orbix-agent.exe tools/enroll/orbix-enroll.exe tools/credclient/orbix-credclient.exe
  tools/status/orbix-status.exe)
for p in "${programs[@]}"; do
  [ -f "$BUILD/$p" ] || { echo "package-windows.sh: $BUILD/$p is missing (not a Windows build folder?)" >&2; exit 1; }
done
mkdir -p "$OUT"
OUT=$(realpath "$OUT")

WORK=$(mktemp -d "${TMPDIR:-/tmp}/orbix-package-windows.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
for p in "${programs[@]}"; do
  x86_64-w64-mingw32-strip -o "$WORK/$(basename "$p")" "$BUILD/$p"
done
MSI=$OUT/orbix-agent-$VERSION-x64.msi
# wixl finds the files named in the source from the folder it runs in.
(cd "$WORK" && wixl -a x64 -D "Version=$PRODUCT_VERSION" -D "VersionText=$VERSION" -o "$MSI" \
  "$ROOT/packaging/windows/orbix-agent.wxs")
echo "$MSI"

if [ "$ZIP" = 1 ]; then
  ZIPFILE=$OUT/orbix-agent-$VERSION-windows-x64.zip
  rm -f "$ZIPFILE"
  mkdir "$WORK/release"
  cp "$MSI" "$WORK/release/"
  # Text files with Windows line ends, for Notepad.
  for doc in README.md packaging/INSTALL.md; do sed 's/$/\r/' "$doc" >"$WORK/release/$(basename "$doc")"; done
  touch -d "@$(git log -1 --format=%ct 2>/dev/null || date +%s)" "$WORK/release/"*
  (cd "$WORK/release" && zip -q -X "$ZIPFILE" "$(basename "$MSI")" README.md INSTALL.md)
  echo "$ZIPFILE"
fi

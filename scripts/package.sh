#!/usr/bin/env bash
# Builds the Debian package orbix-agent_<version>_<arch>.deb from a release build.
#   scripts/package.sh                   release build in build/release (with Debian's hardening
#                                        flags from dpkg-buildflags), package in build/package
#   --build-dir DIR     package the programs of an existing build instead (nothing is built)
#   --out DIR           where the package is written (default build/package)
#   --version V         package version (default: the agent's own version, read by CMake from
#                       src/utils/version.hpp); for test packages only
#   --compression C     xz (default), gzip (fast: level 1, for test packages) or none
# The package tree is what `cmake --install` lays out with the prefix /usr, plus the
# maintainer scripts, copyright and changelog from packaging/deb/. The dependencies are the
# shared libraries' packages found by dpkg-shlibdeps, and the tools the agent and the
# maintainer scripts run. Prints the package's path.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=""
OUT=$ROOT/build/package
VERSION=""
COMPRESSION=xz

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; }
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) BUILD=$(realpath "$2"); shift 2 ;;
    --out) OUT=$2; shift 2 ;;
    --version) VERSION=$2; shift 2 ;;
    --compression) COMPRESSION=$2; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) printf 'package.sh: unknown argument "%s"\n' "$1" >&2; usage >&2; exit 64 ;;
  esac
done
case "$COMPRESSION" in xz | gzip | none) ;; *) echo "package.sh: compression must be xz, gzip or none" >&2; exit 64 ;; esac

if [ -z "$BUILD" ]; then
  scripts/setup-deps.sh
  BUILD=$ROOT/build/release
  # Debian's hardening flags, as a Debian package build takes them (bind-now included), less the
  # debug info that --strip drops and the path maps that would differ in every clone.
  export DEB_BUILD_MAINT_OPTIONS="hardening=+all reproducible=-fixfilepath,-fixdebugpath" DEB_CFLAGS_MAINT_STRIP=-g DEB_CXXFLAGS_MAINT_STRIP=-g
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORBIX_TESTS=OFF \
    "-DCMAKE_C_FLAGS=$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CFLAGS)" \
    "-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
    "-DCMAKE_EXE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)" "-DCMAKE_SHARED_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)" \
    "-DCMAKE_MODULE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)" >/dev/null
  cmake --build "$BUILD" --target orbix-agent orbix-enroll orbix-credclient orbix-status pam_orbix
fi
[ -f "$BUILD/agent-version" ] || { echo "package.sh: $BUILD is not a configured build folder" >&2; exit 1; }
[ -n "$VERSION" ] || VERSION=$(cat "$BUILD/agent-version")
ARCH=$(dpkg --print-architecture)
NAME=orbix-agent
mkdir -p "$OUT"
OUT=$(realpath "$OUT")

WORK=$(mktemp -d "${TMPDIR:-/tmp}/orbix-package.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
TREE=$WORK/tree
# Files as root:root with the usual modes whoever builds (dpkg-deb --root-owner-group).
umask 022
cmake --install "$BUILD" --prefix "$TREE/usr" --strip >/dev/null

DOC=$TREE/usr/share/doc/$NAME
install -m 0644 packaging/deb/copyright "$DOC/copyright"
# The changelog entry's date is the last commit's, so the same tree gives the same package.
DATE=$(date -R -d "@$(git log -1 --format=%ct 2>/dev/null || date +%s)")
sed -e "s/@VERSION@/$VERSION/g" -e "s/@DATE@/$DATE/g" packaging/deb/changelog.in | gzip -9n >"$DOC/changelog.Debian.gz"
chmod 0644 "$DOC/changelog.Debian.gz"

mkdir -p "$TREE/DEBIAN"
install -m 0755 packaging/deb/postinst packaging/deb/prerm packaging/deb/postrm "$TREE/DEBIAN/"

# dpkg-shlibdeps reads the source package's control file from the folder it runs in.
mkdir -p "$WORK/src/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$NAME" "$NAME" >"$WORK/src/debian/control"
SHLIBS=$(cd "$WORK/src" && dpkg-shlibdeps -O "$TREE"/usr/bin/* "$TREE"/usr/lib/*/security/*.so 2>"$WORK/shlibdeps.err" | sed -n 's/^shlibs:Depends=//p') || {
  cat "$WORK/shlibdeps.err" >&2
  exit 1
}
[ -n "$SHLIBS" ] || { echo "package.sh: dpkg-shlibdeps found no shared library" >&2; cat "$WORK/shlibdeps.err" >&2; exit 1; }

SIZE=$(du -sk --exclude=DEBIAN "$TREE" | cut -f1)
sed -e "s/@VERSION@/$VERSION/" -e "s/@ARCH@/$ARCH/" -e "s/@INSTALLED_SIZE@/$SIZE/" -e "s/@SHLIBS@/$SHLIBS/" \
  packaging/deb/control.in >"$TREE/DEBIAN/control"
(cd "$TREE" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$TREE/DEBIAN/md5sums"
chmod 0644 "$TREE/DEBIAN/control" "$TREE/DEBIAN/md5sums"

DEB=$OUT/${NAME}_${VERSION}_${ARCH}.deb
LEVEL=()
[ "$COMPRESSION" = gzip ] && LEVEL=(-z1)
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || date +%s) \
  dpkg-deb --root-owner-group -Z"$COMPRESSION" "${LEVEL[@]}" --build "$TREE" "$DEB" >/dev/null
echo "$DEB"

#!/usr/bin/env bash
# The Windows cross-build's toolchain and dependencies, from Debian's archive only.
#
# Installs the MinGW-w64 cross-compiler (posix thread model), Wine and wixl (which makes the
# Windows Installer package, scripts/package-windows.sh), then builds OpenSSL and
# SQLCipher from Debian's source packages and GoogleTest and Google Benchmark from the sources
# Debian ships, each into its own folder of a cache outside the checkout. A folder's name holds
# the package version, a recipe number and the compiler, so a second run only checks versions
# (seconds) and any checkout on the machine reuses the same builds.
#
# Prints one line on standard output: the CMake file that lists the built prefixes, for
#   -DORBIX_WINDOWS_DEPS=<that file> -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# Progress goes to standard error.
#
# ORBIX_WINDOWS_DEPS_DIR moves the cache (default /var/cache/orbix-windows-deps as root, else
# ~/.cache/orbix-windows-deps); JOBS sets the build parallelism.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
TOOLCHAIN=$ROOT/cmake/mingw-w64-x86_64.cmake
TRIPLE=x86_64-w64-mingw32
JOBS=${JOBS:-$(nproc)}
if [ -n "${ORBIX_WINDOWS_DEPS_DIR:-}" ]; then
  CACHE=$ORBIX_WINDOWS_DEPS_DIR
elif [ "$(id -u)" -eq 0 ]; then
  CACHE=/var/cache/orbix-windows-deps
else
  CACHE=${XDG_CACHE_HOME:-$HOME/.cache}/orbix-windows-deps
fi

say() { printf 'setup-windows-deps: %s\n' "$*" >&2; }
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

# --- packages ---------------------------------------------------------------------------------
PACKAGES=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine wine64 dpkg-dev tcl perl make cmake ninja-build googletest xz-utils file wixl zip
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  say "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq >&2
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# --- source entries ---------------------------------------------------------------------------
# The machine comes with binary entries only; a copy of its Debian entry as deb-src makes
# `apt-get source` work. Checked by asking apt, so entries made some other way count too.
CODENAME=$(. /etc/os-release && echo "${VERSION_CODENAME:?}")
src_uri() {  # package -> the .dsc line apt would fetch, empty when no source entry knows it
  apt-get source --print-uris -qq "$1/$CODENAME" 2>/dev/null | grep -m1 "\.dsc'" || true
}
if [ -z "$(src_uri openssl)" ]; then
  SOURCES=/etc/apt/sources.list.d/debian.sources
  [ -f "$SOURCES" ] || { say "no $SOURCES to copy a deb-src entry from"; exit 1; }
  say "adding Debian source entries (orbix-deb-src.sources) and updating the index"
  sed 's/^Types:.*/Types: deb-src/' "$SOURCES" | $SUDO tee /etc/apt/sources.list.d/orbix-deb-src.sources >/dev/null
  $SUDO apt-get update -qq >&2
  [ -n "$(src_uri openssl)" ] || { say "apt still knows no source for openssl/$CODENAME"; exit 1; }
fi
src_version() {  # package -> Debian version of its source in the release's own suite
  local v
  v=$(src_uri "$1" | sed -E "s/^'[^']*\/[^_]*_([^']*)\.dsc'.*/\1/")
  printf '%b' "${v//%/\\x}"  # the address quotes '~' as %7e
}

# --- cache layout -----------------------------------------------------------------------------
mkdir -p "$CACHE"
exec 9>"$CACHE/.lock"
flock 9  # one builder at a time; a second run waits and then finds the folders done

COMPILER=$(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix)
COMPILER_KEY=$(printf '%s\n' "$COMPILER" | sha256sum | cut -c1-8)
# The recipe numbers change whenever a build below changes its options.
OPENSSL_VERSION=$(src_version openssl)
SQLCIPHER_VERSION=$(src_version sqlcipher)
BENCHMARK_VERSION=$(src_version benchmark)
GTEST_VERSION=$(dpkg-query -W -f='${Version}' googletest)
TOOLCHAIN_KEY=$(sha256sum "$TOOLCHAIN" | cut -c1-8)
OPENSSL_DIR=$CACHE/openssl-$OPENSSL_VERSION-r1-$COMPILER_KEY
SQLCIPHER_DIR=$CACHE/sqlcipher-$SQLCIPHER_VERSION-r1-openssl-$OPENSSL_VERSION-$COMPILER_KEY
GTEST_DIR=$CACHE/googletest-$GTEST_VERSION-r1-$COMPILER_KEY-$TOOLCHAIN_KEY
BENCHMARK_DIR=$CACHE/benchmark-$BENCHMARK_VERSION-r1-$COMPILER_KEY-$TOOLCHAIN_KEY

# ensure <prefix> <builder>: runs the builder in a fresh work folder unless the prefix is
# complete; a prefix without its stamp (an interrupted build) is built again from scratch.
ensure() {
  local prefix=$1 builder=$2 work start
  [ -f "$prefix/.complete" ] && return 0
  say "building $(basename "$prefix")"
  start=$(date +%s)
  rm -rf "$prefix"
  work=$(mktemp -d "$CACHE/work.XXXXXX")
  (cd "$work" && "$builder" "$prefix") >"$work.log" 2>&1 || {
    say "failed: $(basename "$prefix"), last lines of $work.log:"
    tail -n 30 "$work.log" >&2
    exit 1
  }
  rm -rf "$work" "$work.log"
  touch "$prefix/.complete"
  say "built $(basename "$prefix") in $(( $(date +%s) - start ))s"
}

fetch_source() {  # package -> extracts Debian's patched source here, prints its folder
  apt-get source -qq "$1/$CODENAME" >/dev/null
  find . -mindepth 1 -maxdepth 1 -type d -name "$1-*" | head -n1
}

build_openssl() {
  local prefix=$1 src
  src=$(fetch_source openssl)
  cd "$src"
  # Static libraries only; the prefix turns CC=gcc-posix into the posix-model cross-compiler.
  # The configuration folder is OpenSSL's own Windows default (writable by administrators
  # only), not a path of this Linux machine.
  ./Configure mingw64 no-shared no-tests "--cross-compile-prefix=$TRIPLE-" CC=gcc-posix \
    "--prefix=$prefix" --libdir=lib "--openssldir=C:/Program Files/Common Files/SSL"
  make -j "$JOBS" build_libs
  make install_dev
}

build_sqlcipher() {
  local prefix=$1 src
  src=$(fetch_source sqlcipher)
  cd "$src"
  # A native configure only to generate the amalgamation (one platform-neutral sqlite3.c);
  # it is then compiled for Windows with the options of Debian's own build.
  ./configure --disable-tcl --enable-tempstore=yes CFLAGS="-DSQLITE_HAS_CODEC" >/dev/null
  make sqlite3.c
  "$TRIPLE-gcc-posix" -O2 -fno-strict-aliasing -c sqlite3.c -o sqlite3.o \
    -DSQLITE_HAS_CODEC -DSQLCIPHER_CRYPTO_OPENSSL -DSQLITE_THREADSAFE=1 -DSQLITE_TEMP_STORE=2 \
    -DSQLITE_SECURE_DELETE -DSQLITE_ENABLE_COLUMN_METADATA -DSQLITE_ENABLE_FTS3 \
    -DSQLITE_ENABLE_RTREE=1 -DSQLITE_SOUNDEX=1 -DSQLITE_ENABLE_UNLOCK_NOTIFY \
    -DSQLITE_OMIT_LOOKASIDE=1 -DSQLITE_ENABLE_UPDATE_DELETE_LIMIT=1 -DSQLITE_MAX_SCHEMA_RETRY=25 \
    -DSQLITE_OMIT_LOAD_EXTENSION -I"$OPENSSL_DIR/include"
  mkdir -p "$prefix/lib" "$prefix/include/sqlcipher"
  "$TRIPLE-gcc-ar-posix" rcs "$prefix/lib/libsqlcipher.a" sqlite3.o
  cp sqlite3.h sqlite3ext.h "$prefix/include/sqlcipher/"
}

cmake_package() {  # source folder, prefix, extra options...
  local src=$1 prefix=$2
  shift 2
  cmake -S "$src" -B build -G Ninja "-DCMAKE_TOOLCHAIN_FILE=$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release \
    "-DCMAKE_INSTALL_PREFIX=$prefix" -DBUILD_SHARED_LIBS=OFF "$@"
  cmake --build build -j "$JOBS"
  cmake --install build
}

build_googletest() {
  cmake_package /usr/src/googletest "$1" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
}

build_benchmark() {
  local prefix=$1 src
  src=$(fetch_source benchmark)
  # Its version comes from git, or from this setting as in Debian's own build.
  cmake_package "$src" "$prefix" "-DGIT_VERSION=${BENCHMARK_VERSION%%-*}" \
    -DBENCHMARK_ENABLE_TESTING=OFF -DBENCHMARK_ENABLE_GTEST_TESTS=OFF -DBENCHMARK_USE_BUNDLED_GTEST=OFF \
    -DBENCHMARK_ENABLE_WERROR=OFF -DBENCHMARK_ENABLE_LTO=OFF -DBENCHMARK_INSTALL_DOCS=OFF
}

ensure "$OPENSSL_DIR" build_openssl
ensure "$SQLCIPHER_DIR" build_sqlcipher
ensure "$GTEST_DIR" build_googletest
ensure "$BENCHMARK_DIR" build_benchmark

# The list for the toolchain file, one per set of versions.
LIST=$CACHE/windows-deps-$(printf '%s\n' "$OPENSSL_DIR" "$SQLCIPHER_DIR" "$GTEST_DIR" "$BENCHMARK_DIR" | sha256sum | cut -c1-12).cmake
if [ ! -f "$LIST" ]; then
  cat >"$LIST.tmp" <<EOF
# Written by scripts/setup-windows-deps.sh: the Windows dependency prefixes.
set(ORBIX_WINDOWS_PREFIXES
  "$OPENSSL_DIR"
  "$SQLCIPHER_DIR"
  "$GTEST_DIR"
  "$BENCHMARK_DIR")
set(ORBIX_WINDOWS_OPENSSL_VERSION "$OPENSSL_VERSION")
set(ORBIX_WINDOWS_SQLCIPHER_VERSION "$SQLCIPHER_VERSION")
EOF
  mv "$LIST.tmp" "$LIST"
fi
echo "$LIST"

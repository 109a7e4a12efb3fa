#!/usr/bin/env bash
# The main command: builds the agent, lays out a sandboxed data folder with the enrolment
# tool, and runs the agent in the foreground against it, showing its log. Ctrl+C stops it.
# Everything lives under ./demo (recreated on every run); nothing outside it is touched.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${BUILD_DIR:-$ROOT/build/release}
SANDBOX=$ROOT/demo

step() { printf '==> %s\n' "$*"; }
fail() { printf 'demo failed at step "%s"; see %s\n' "$1" "$2" >&2; exit 1; }

step "dependencies"
scripts/setup-deps.sh

step "build (release, $BUILD)"
export CCACHE_DIR=${CCACHE_DIR:-$ROOT/build/ccache}
mkdir -p "$BUILD"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORBIX_TESTS=OFF >"$BUILD/configure.log" 2>&1 ||
  fail build "$BUILD/configure.log"
cmake --build "$BUILD" --target orbix-agent orbix-enroll >"$BUILD/build.log" 2>&1 || fail build "$BUILD/build.log"

step "sandbox ($SANDBOX)"
rm -rf "$SANDBOX"
mkdir -p "$SANDBOX/programdata" "$SANDBOX/run" "$SANDBOX/registry"
export PROGRAMDATA=$SANDBOX/programdata
export ORBIX_PIPE_DIR=$SANDBOX/run
export ORBIX_REGISTRY_ROOT=$SANDBOX/registry
D=$PROGRAMDATA/Brennock/OrbixIdentityAgent

step "enrol this device"
"$BUILD/tools/enroll/orbix-enroll" --status newly_installed >"$SANDBOX/enroll.log" 2>&1 || fail enrol "$SANDBOX/enroll.log"
sed 's/^/    /' "$SANDBOX/enroll.log"

step "start the agent (log: $D/log/service.log; Ctrl+C stops it)"
touch "$D/log/service.log"
tail -n +1 -F "$D/log/service.log" &
TAIL=$!
trap 'kill $TAIL 2>/dev/null || true' EXIT
"$BUILD/src/orbix-agent" || true
sleep 0.2
step "stopped; device status is now '$(cat "$D/device_status")'"

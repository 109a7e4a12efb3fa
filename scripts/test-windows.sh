#!/usr/bin/env bash
# The Windows stage of the test command: the MinGW-w64 cross-build with its own dependencies
# (built once into a cache outside the checkout, scripts/setup-windows-deps.sh), then every test
# program run once under Wine, its whole suite in one process (Wine takes about a second to
# start), then the Windows programs end to end under Wine against the development cloud of the
# Linux build (tests/e2e/wine_signin_test.cpp and wine_package_test.cpp, built there as
# test_e2e_wine), the Windows Installer package among them (scripts/package-windows.sh, in
# build/windows/package). Prints the package's name and size, and at the end
# "Windows: N passed, M failed, K skipped", counted from GoogleTest's reports (a program that ends
# without its report counts as one failure, and skipped tests are listed by name), after the
# result of the package's install, upgrade and removal under Wine.
#   scripts/test-windows.sh            build and run everything that builds for Windows
#   scripts/test-windows.sh -R core    extra arguments go to ctest (the end-to-end run is left out
#                                      unless ORBIX_WINE_E2E=1)
#   LINUX_BUILD_DIR=...                the Linux build with test_e2e_wine (default build/test; configured
#                                      as scripts/test.sh does when missing)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${WINDOWS_BUILD_DIR:-$ROOT/build/windows}
LINUX_BUILD=${LINUX_BUILD_DIR:-$ROOT/build/test}
JOBS=${JOBS:-$(nproc)}
. "$ROOT/scripts/ccache-env.sh"

step() { printf '\n== windows: %s\n' "$*"; }

step "toolchain and dependencies"
start=$(date +%s)
deps=$(JOBS=$JOBS scripts/setup-windows-deps.sh)
echo "ready in $(( $(date +%s) - start ))s ($deps)"

step "configure and build ($BUILD)"
start=$(date +%s)
# No window system here: Wine runs console programs only, and a fresh prefix installs neither
# .NET nor a browser engine.
export WINEPREFIX=${WINEPREFIX:-$BUILD/wineprefix} WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake "-DORBIX_WINDOWS_DEPS=$deps" \
  -DCMAKE_BUILD_TYPE= "-DCMAKE_CXX_FLAGS=-O1" "-DCMAKE_C_FLAGS=-O1" -DORBIX_WERROR=ON >/dev/null
cmake --build "$BUILD" -j "$JOBS"
echo "built in $(( $(date +%s) - start ))s"

step "the agent's executable"
# A 64-bit Windows program that needs nothing beyond Windows' own DLLs (the C++ runtime,
# OpenSSL and SQLCipher are linked in).
agent=$BUILD/src/orbix-agent.exe
file "$agent"
file -b "$agent" | grep -q '^PE32+ executable.*x86-64' || { echo "orbix-agent.exe: not a PE32+ x86-64 executable" >&2; exit 1; }
system_dlls=" advapi32.dll bcrypt.dll crypt32.dll gdi32.dll iphlpapi.dll kernel32.dll msvcrt.dll mswsock.dll ole32.dll oleaut32.dll secur32.dll shell32.dll user32.dll winhttp.dll ws2_32.dll "
dlls=$(x86_64-w64-mingw32-objdump -p "$agent" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z')
[ -n "$dlls" ] || { echo "orbix-agent.exe: no imported DLL found" >&2; exit 1; }
for dll in $dlls; do
  case "$system_dlls" in
    *" $dll "*) ;;
    *) echo "orbix-agent.exe needs $dll, which is not one of Windows' own DLLs" >&2; exit 1 ;;
  esac
done
echo "imports only Windows' own DLLs:" $dlls

step "the Windows Installer package"
# The release of the Windows build (the package, README and install notes in one zip) and, for
# the upgrade under Wine, a package of the next build number with the same programs.
rm -rf "$BUILD/package" "$BUILD/package-next"
made=$(scripts/package-windows.sh --build-dir "$BUILD" --out "$BUILD/package" --zip)
msi=$(sed -n 1p <<<"$made")
version=$(sed -n 's/.*kAgentVersion = "\([^"]*\)".*/\1/p' src/utils/version.hpp)
next_version=$(awk -F- '{ printf "%s-%0*d", $1, length($2), $2 + 1 }' <<<"$version")
next_msi=$(scripts/package-windows.sh --build-dir "$BUILD" --out "$BUILD/package-next" --version "$next_version")
while read -r f; do
  printf '%s: %s bytes (%s)\n' "$(basename "$f")" "$(stat -c %s "$f")" "$(du -h --apparent-size "$f" | cut -f1)"
done <<<"$made"

step "test under Wine"
start=$(date +%s)
# The prefix is made once, before programs start side by side.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot --init >/dev/null 2>&1 || true
  wineserver --wait
  echo "Wine prefix made in $(( $(date +%s) - start ))s"
fi
# No debugger for a program that crashes: Wine's own would attach and let some programs end
# with exit code 0, so a crash passed for a success.
wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /t REG_SZ /d '' /f \
  </dev/null >/dev/null 2>&1 || { echo "cannot switch off Wine's debugger in $WINEPREFIX" >&2; exit 1; }
# One Wine session for the whole run, started here with its output away from ctest: a server
# or service process that a test program started would inherit that program's output pipe and
# keep ctest waiting for its end until the session goes away.
# A session already running for this prefix (a test run by hand) serves as well.
wineserver -p </dev/null >/dev/null 2>&1 || true
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
wineboot </dev/null >/dev/null 2>&1 || true
rm -rf "$BUILD/gtest-xml"
set +e
# A program that hangs fails at the limit instead of holding the whole run.
ctest --test-dir "$BUILD" -L windows -j "$JOBS" --output-on-failure --timeout 300 "$@" 2>&1 | tee "$BUILD/ctest.log"
rc=${PIPESTATUS[0]}
extra=()
if [ $# -eq 0 ] || [ "${ORBIX_WINE_E2E:-0}" = 1 ]; then
  step "end to end under Wine (the development cloud from $LINUX_BUILD)"
  e2e_start=$(date +%s)
  # Built by the Linux stage; alone, this script builds it (and what it needs) there.
  if [ ! -f "$LINUX_BUILD/CMakeCache.txt" ]; then
    cmake -S . -B "$LINUX_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g1" \
      "-DCMAKE_C_FLAGS_DEBUG=-g1" -DORBIX_SANITIZE=ON -DORBIX_WERROR=ON >/dev/null
  fi
  extra+=(test_e2e_wine)
  if cmake --build "$LINUX_BUILD" -j "$JOBS" --target test_e2e_wine >"$BUILD/e2e-wine-build.log" 2>&1; then
    ORBIX_WINDOWS_BUILD_DIR=$BUILD ORBIX_MSI=$msi ORBIX_MSI_NEXT=$next_msi ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
      timeout -k 10 1200 "$LINUX_BUILD/tests/e2e/test_e2e_wine" --gtest_output=xml:"$BUILD/gtest-xml/test_e2e_wine.xml" \
      </dev/null 2>&1 | tee "$BUILD/e2e-wine.log"
    [ "${PIPESTATUS[0]}" -eq 0 ] || rc=1
  else
    # Without its report the program counts as a failure in the summary.
    tail -n 40 "$BUILD/e2e-wine-build.log"
    rc=1
  fi
  echo "end to end in $(( $(date +%s) - e2e_start ))s"
fi
python3 - "$BUILD/gtest-xml" "$BUILD/ctest.log" "$msi" "${extra[@]}" <<'PY'
import os, re, sys
import xml.etree.ElementTree as ET
folder, log, msi = sys.argv[1], sys.argv[2], sys.argv[3]
programs = sorted(set(re.findall(r'Test +#\d+: (\S+) ', open(log, errors="replace").read())) | set(sys.argv[4:]))
passed = failed = skipped = 0
notes = []
package = "not run"
for program in programs:
    path = os.path.join(folder, program + ".xml")
    if not os.path.exists(path):
        failed += 1
        notes.append(f"{program}: ended without a GoogleTest report")
        continue
    for case in ET.parse(path).getroot().iter("testcase"):
        name = f"{program}: {case.get('classname')}.{case.get('name')}"
        if case.get("status") == "notrun":
            continue
        if case.find("failure") is not None:
            failed += 1
            notes.append(f"{name} failed")
            result = "failed"
        elif case.get("result") == "skipped" or case.find("skipped") is not None:
            skipped += 1
            notes.append(f"{name} skipped")
            result = "skipped"
        else:
            passed += 1
            result = "passed"
        if case.get("classname") == "WinePackage":
            package = f"{result} in {float(case.get('time', 0)):.0f}s"
for n in notes:
    print("  " + n)
print(f"Windows package: {os.path.basename(msi)}, {os.path.getsize(msi)} bytes; install, upgrade, remove under Wine: {package}")
print(f"Windows: {passed} passed, {failed} failed, {skipped} skipped")
sys.exit(1 if failed or not programs else 0)
PY
src=$?
set -e
echo "tested in $(( $(date +%s) - start ))s"
[ "$rc" -eq 0 ] && [ "$src" -eq 0 ]

#!/usr/bin/env bash
# The main command: the whole system on one machine, in a sandbox under ./demo.
#   installs what is missing, builds a release build, makes a sandbox (data folder, pipe folder,
#   registry folder, an accounts root with a few local accounts), starts the development cloud,
#   enrols this device, starts the agent, approves the device, signs a directory user in with the
#   sign-in client, shows the local account the agent adopted and the sign-in event arriving at
#   the cloud, and stops everything.
# Nothing outside ./demo (and the build folder) is touched: the accounts live in
# ./demo/accounts and are changed with the shadow tools' --prefix. Root is not needed, except to
# install missing packages (through sudo).
#   scripts/demo.sh --keep   the same, then the agent and the cloud stay up for commands by hand;
#                            prints the environment (also in demo/env.sh) and the user's password
#   scripts/demo.sh --stop   ends what --keep left running
#   scripts/demo.sh --windows [--keep]
#                            the same with the Windows programs (orbix-enroll.exe, orbix-agent.exe in
#                            console mode, orbix-credclient.exe) under Wine against the cloud running
#                            natively; the agent is stopped by a console interrupt. Under Wine an
#                            account made by NetUserAdd lives only in the process that made it, so
#                            the directory user signs in without a local account to adopt.
#   BUILD_DIR=...        build folder (default build/release)
#   WINDOWS_BUILD_DIR=... Windows build folder for --windows (default build/windows; the demo's Wine
#                        prefix is its wineprefix-demo, unless WINEPREFIX names one)
#   DEMO_NO_BUILD=1      use the binaries already in BUILD_DIR (and WINDOWS_BUILD_DIR)
#   DEMO_DIR=...         sandbox folder (default ./demo)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${BUILD_DIR:-$ROOT/build/release}
WINBUILD=${WINDOWS_BUILD_DIR:-$ROOT/build/windows}
SANDBOX=${DEMO_DIR:-$ROOT/demo}
LOGS=$SANDBOX/logs
# The processes --keep leaves running: one line "name pid stop-signal program" each.
KEPT=$SANDBOX/kept.pids
STEPS=11
n=0

MODE=run
WINDOWS=0
for arg in "$@"; do
  case "$arg" in
    --keep) MODE=keep ;;
    --stop) MODE=stop ;;
    --windows) WINDOWS=1 ;;
    -h | --help)
      sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
      exit 0
      ;;
    *)
      printf 'demo.sh: unknown argument "%s" (use --keep, --stop, --windows or nothing)\n' "$arg" >&2
      exit 64
      ;;
  esac
done

# Whether the process runs (a process that ended but was not reaped yet does not).
running() {
  local state
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

# Ends the processes an earlier --keep left running: each only while it is still the program
# that was started (a pid may have been reused since), the agent first (it has 5 s to stop).
stop_kept() {
  [ -f "$KEPT" ] || return 1
  local name pid sig prog first
  while read -r name pid sig prog; do
    # The redirection's own failure (the process is gone) is the shell's message, not tr's.
    first=$( { tr '\0' '\n' <"/proc/$pid/cmdline" | head -n 1; } 2>/dev/null || true)
    if [ "$first" != "$prog" ]; then
      printf '%s (pid %s) had already ended\n' "$name" "$pid"
      continue
    fi
    kill "-$sig" "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do running "$pid" || break; sleep 0.1; done
    if running "$pid"; then
      kill -KILL "$pid" 2>/dev/null || true
      printf '%s (pid %s) did not stop within 10s and was killed\n' "$name" "$pid"
    else
      printf '%s (pid %s) stopped\n' "$name" "$pid"
    fi
  done <"$KEPT"
  rm -f "$KEPT"
  return 0
}

if [ "$MODE" = stop ]; then
  stop_kept || echo "nothing to stop: no demo was kept running in $SANDBOX"
  exit 0
fi

# One line per step: "[n/N] what ... result".
step() {
  n=$((n + 1))
  CURRENT=$1
  printf '[%d/%d] %s ... ' "$n" "$STEPS" "$1"
}
ok() { printf '%s\n' "${1:-ok}"; }
fail() {
  printf 'FAILED\n'
  printf 'demo failed at step "%s": %s\n' "$CURRENT" "$1" >&2
  [ -n "${2:-}" ] && printf '  log: %s\n' "$2" >&2 && tail -n 15 "$2" 2>/dev/null | sed 's/^/  | /' >&2
  exit 1
}
# Says on the step's line what the step now waits for.
waiting() { printf 'waiting for %s ... ' "$1"; }
# Runs a build with its output in the log ($1), showing the build tool's counter meanwhile: on a
# terminal the latest "done/total" in place, otherwise every tenth of the way.
build_progress() {
  local log=$1 pid last="" shown=-1 pct
  shift
  "$@" >"$log" 2>&1 &
  pid=$!
  while running "$pid"; do
    sleep 1
    last=$(grep -o '^\[[0-9]*/[0-9]*\]' "$log" 2>/dev/null | tail -n 1 | tr -d '[]') || true
    [ -n "$last" ] || continue
    if [ -t 1 ]; then
      printf '%s\033[K' "$last"
      printf '\033[%dD' "${#last}"
    else
      pct=$((${last%/*} * 10 / ${last#*/} * 10))
      if [ "$pct" -gt "$shown" ]; then
        printf '%s%% ' "$pct"
        shown=$pct
      fi
    fi
  done
  wait "$pid"
}
. "$ROOT/scripts/wait-until.sh"

AGENT_PID=""
CLOUD_PID=""
# The agent's stop request: SIGTERM on Linux; under Wine SIGINT, which Wine delivers to the
# Windows program as a console Ctrl+C.
AGENT_STOP=TERM
[ "$WINDOWS" = 1 ] && AGENT_STOP=INT
# Stops the agent (it has 5 s) and then the cloud; runs on every way out, except the end of a
# successful --keep run.
cleanup() {
  local rc=$?
  [ "${KEEPING:-}" = 1 ] && exit $rc
  if [ -n "$AGENT_PID" ] && kill -0 "$AGENT_PID" 2>/dev/null; then
    kill "-$AGENT_STOP" "$AGENT_PID" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$AGENT_PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$AGENT_PID" 2>/dev/null || true
  fi
  if [ -n "$CLOUD_PID" ] && kill -0 "$CLOUD_PID" 2>/dev/null; then
    kill -TERM "$CLOUD_PID" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$CLOUD_PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$CLOUD_PID" 2>/dev/null || true
  fi
  wait 2>/dev/null || true
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---------------------------------------------------------------------------------------------
step "dependencies"
mkdir -p "$BUILD"
waiting "the package check (missing packages are installed, see $BUILD/setup-deps.log)"
scripts/setup-deps.sh >"$BUILD/setup-deps.log" 2>&1 || fail "package installation failed" "$BUILD/setup-deps.log"
if [ "$WINDOWS" = 1 ]; then
  # The cross-compiler, Wine and the Windows libraries (built once into a cache).
  WINDEPS=$(scripts/setup-windows-deps.sh 2>"$BUILD/setup-windows-deps.log") ||
    fail "Windows dependencies failed" "$BUILD/setup-windows-deps.log"
fi
ok

if [ "$WINDOWS" = 1 ]; then
  step "release build of the cloud ($BUILD) and the Windows programs ($WINBUILD)"
else
  step "release build ($BUILD)"
fi
if [ "${DEMO_NO_BUILD:-}" = 1 ]; then
  ok "skipped (DEMO_NO_BUILD=1)"
else
  . "$ROOT/scripts/ccache-env.sh"
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORBIX_TESTS=OFF >"$BUILD/configure.log" 2>&1 ||
    fail "configure failed" "$BUILD/configure.log"
  start=$SECONDS
  if [ "$WINDOWS" = 1 ]; then
    printf 'cloud: '
    build_progress "$BUILD/build.log" cmake --build "$BUILD" --target orbix-devcloud || fail "build failed" "$BUILD/build.log"
    mkdir -p "$WINBUILD"
    cmake -S . -B "$WINBUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake "-DORBIX_WINDOWS_DEPS=$WINDEPS" \
      -DCMAKE_BUILD_TYPE= "-DCMAKE_CXX_FLAGS=-O1" "-DCMAKE_C_FLAGS=-O1" >"$WINBUILD/configure.log" 2>&1 ||
      fail "Windows configure failed" "$WINBUILD/configure.log"
    printf 'Windows programs: '
    build_progress "$WINBUILD/build.log" cmake --build "$WINBUILD" --target orbix-agent orbix-enroll orbix-credclient orbix-status ||
      fail "Windows build failed" "$WINBUILD/build.log"
  else
    build_progress "$BUILD/build.log" cmake --build "$BUILD" --target orbix-agent orbix-enroll orbix-devcloud orbix-credclient orbix-status ||
      fail "build failed" "$BUILD/build.log"
  fi
  ok "done in $((SECONDS - start))s"
fi
CLOUD=$BUILD/tools/devcloud/orbix-devcloud
# The commands, as arrays: started in the background, each is the process whose pid $! gives.
if [ "$WINDOWS" = 1 ]; then
  # Each Windows program runs under Wine, in a Wine prefix of the demo's own beside the Windows
  # build (made at the first run, kept for the next), apart from the one the Windows tests use.
  export WINEPREFIX=${WINEPREFIX:-$WINBUILD/wineprefix-demo} WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY WAYLAND_DISPLAY
  WINE=$(command -v wine || echo /usr/bin/wine)
  AGENT_EXE=$WINBUILD/src/orbix-agent.exe
  ENROLL_EXE=$WINBUILD/tools/enroll/orbix-enroll.exe
  CRED_EXE=$WINBUILD/tools/credclient/orbix-credclient.exe
  STATUS_EXE=$WINBUILD/tools/status/orbix-status.exe
  AGENT=("$WINE" "$AGENT_EXE")
  ENROLL=("$WINE" "$ENROLL_EXE")
  CRED=("$WINE" "$CRED_EXE")
  STATUS=("$WINE" "$STATUS_EXE")
  # The same folder as the Windows programs see it: Wine's drive Z: is the Linux root.
  winpath() { printf 'Z:%s' "$(realpath -m "$1" | tr / '\\')"; }
else
  AGENT_EXE=$BUILD/src/orbix-agent
  ENROLL_EXE=$BUILD/tools/enroll/orbix-enroll
  CRED_EXE=$BUILD/tools/credclient/orbix-credclient
  STATUS_EXE=$BUILD/tools/status/orbix-status
  AGENT=("$AGENT_EXE")
  ENROLL=("$ENROLL_EXE")
  CRED=("$CRED_EXE")
  STATUS=("$STATUS_EXE")
  winpath() { printf '%s' "$1"; }
fi

# ---------------------------------------------------------------------------------------------
step "sandbox ($SANDBOX)"
# A demo kept running from an earlier --keep lives in the sandbox that is about to go.
if [ -f "$KEPT" ]; then
  printf 'ending the demo kept running earlier ... '
  stop_kept | paste -sd, - | tr -d '\n'
  printf '; '
fi
rm -rf "$SANDBOX"
mkdir -p "$LOGS" "$SANDBOX/programdata" "$SANDBOX/run" "$SANDBOX/registry" "$SANDBOX/cloud" "$SANDBOX/accounts/etc"
export PROGRAMDATA=$SANDBOX/programdata
export ORBIX_PIPE_DIR=$SANDBOX/run
export ORBIX_REGISTRY_ROOT=$SANDBOX/registry
export ORBIX_ACCOUNTS_ROOT=$SANDBOX/accounts
export SSL_CERT_FILE=$SANDBOX/cloud/ca.pem
unset SSL_CERT_DIR HTTPS_PROXY https_proxy HTTP_PROXY http_proxy
D=$PROGRAMDATA/Brennock/OrbixIdentityAgent
if [ "$WINDOWS" = 1 ]; then
  # Windows forms: the common application-data folder moved into the sandbox, the CA file by its
  # drive path, and a pipe name space of the demo's own.
  unset PROGRAMDATA
  export ORBIX_PROGRAMDATA; ORBIX_PROGRAMDATA=$(winpath "$SANDBOX/programdata")
  export SSL_CERT_FILE; SSL_CERT_FILE=$(winpath "$SANDBOX/cloud/ca.pem")
  export ORBIX_PIPE_DIR='\\.\pipe\orbix-demo'
fi
ETC=$ORBIX_ACCOUNTS_ROOT/etc
# A minimal account database, then local accounts made by the shadow tools themselves.
printf 'root:x:0:0:root:/root:/bin/sh\n' >"$ETC/passwd"
printf 'root:x:0:\nsudo:x:27:\nusers:x:100:\nstaff:x:50:\n' >"$ETC/group"
printf 'root:*:19000:0:99999:7:::\n' >"$ETC/shadow"
printf 'root:*::\nsudo:*::\nusers:*::\nstaff:*::\n' >"$ETC/gshadow"
printf 'UID_MIN 1000\nUID_MAX 60000\n' >"$ETC/login.defs"
chmod 600 "$ETC/shadow" "$ETC/gshadow"
USERADD=$(command -v useradd || echo /usr/sbin/useradd)
add_local() { "$USERADD" --prefix "$ORBIX_ACCOUNTS_ROOT" -M -N -g staff -s /bin/sh "$@" >>"$LOGS/accounts.log" 2>&1; }
if [ "$WINDOWS" = 1 ]; then
  ok "no local accounts (under Wine an account lives only in the process that made it); Wine prefix $WINEPREFIX"
else
  add_local -u 1000 -c "alice (local)" -G users alice || fail "useradd failed" "$LOGS/accounts.log"
  add_local -u 1001 -c "Bob Brown" -G users bob || fail "useradd failed" "$LOGS/accounts.log"
  add_local -u 1002 -c "Carol Clark" -G sudo carol || fail "useradd failed" "$LOGS/accounts.log"
  ok "local accounts alice, bob, carol in $ORBIX_ACCOUNTS_ROOT"
fi

# ---------------------------------------------------------------------------------------------
step "development cloud"
TENANT=demo-tenant
PASSWORD="demo-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
# The directory: alice is a directory user (administrator); the cloud turns her password into
# a salt and verifier when it loads the file and drops the password from it.
umask 077
cat >"$SANDBOX/cloud/directory.json" <<EOF
{"tenant":"$TENANT","users":[
 {"id":"u-1001-alice","username":"alice","password":"$PASSWORD","full_name":"Alice Archer",
  "status":"Active","privilege":"administrator","version":1}]}
EOF
umask 022
"$CLOUD" serve --state "$SANDBOX/cloud" --port 0 --admin-port 0 --files-port 0 --tenant "$TENANT" \
  </dev/null >"$LOGS/devcloud.out" 2>"$LOGS/devcloud.log" &
CLOUD_PID=$!
waiting "its ready line"
wait_until 30 grep -q '^orbix-devcloud ready' "$LOGS/devcloud.out" || fail "the cloud did not come up" "$LOGS/devcloud.log"
PORT=$(sed -n 's/^orbix-devcloud ready port=\([0-9]*\).*/\1/p' "$LOGS/devcloud.out")
ok "wss://127.0.0.1:$PORT (pid $CLOUD_PID), directory user alice"

# ---------------------------------------------------------------------------------------------
step "enrol this device"
waiting "orbix-enroll (key pair, registration at the cloud)"
"${ENROLL[@]}" --tenant "$TENANT" --domain "127.0.0.1:$PORT" --status init --cloud-state "$(winpath "$SANDBOX/cloud")" \
  </dev/null >"$LOGS/enroll.log" 2>&1 || fail "orbix-enroll failed" "$LOGS/enroll.log"
DEVICE=$(basename "$(ls "$SANDBOX"/cloud/devices/*.json)" .json)
ok "device $DEVICE, data folder $D, registered as staged"

# ---------------------------------------------------------------------------------------------
step "start the agent"
"${AGENT[@]}" </dev/null >"$LOGS/agent.out" 2>&1 &
AGENT_PID=$!
AGENT_LOG=$D/log/service.log
if [ "$WINDOWS" = 1 ]; then
  # A named pipe has no file to look for: the agent's log says when its server is made.
  pipe_up() { grep -q 'create ipc server' "$AGENT_LOG" && ! grep -q 'create ipc server failed' "$AGENT_LOG"; }
else
  pipe_up() { test -S "$ORBIX_PIPE_DIR/velkorn-service"; }
fi
waiting "the agent's pipe"
wait_until 60 pipe_up || fail "the agent's pipe did not appear" "$AGENT_LOG"
if [ "$WINDOWS" = 1 ]; then
  # Under Wine the agent runs as the Wine user, not as LocalSystem, and the sign-in client refuses
  # a pipe served by any other account: it is told the one its refusal names.
  ORBIX_PIPE_SERVER_ACCOUNT=$({ "${CRED[@]}" status </dev/null 2>&1 || true; } |
    sed -n 's/.* running as \(S-[0-9-]*\), not as S-1-5-18.*/\1/p' | head -n 1)
  [ -n "$ORBIX_PIPE_SERVER_ACCOUNT" ] || fail "orbix-credclient.exe did not name the pipe's server" "$AGENT_LOG"
  export ORBIX_PIPE_SERVER_ACCOUNT
fi
connected() { "$CLOUD" admin --state "$SANDBOX/cloud" connections | grep -qi "$DEVICE"; }
waiting "its cloud connection"
wait_until 60 connected ||
  fail "the agent did not connect to the cloud" "$AGENT_LOG"
ok "pid $AGENT_PID, connected while staged"

# ---------------------------------------------------------------------------------------------
step "approve the device"
"$CLOUD" admin --state "$SANDBOX/cloud" set-status --device "$DEVICE" --status updated --notify approve \
  >"$LOGS/admin.log" 2>&1 || fail "admin set-status failed" "$LOGS/admin.log"
waiting "the agent to take the approval"
wait_until 60 grep -qx approved "$D/device_status" || fail "the agent did not take the approval" "$AGENT_LOG"
waiting "the cloud session and the master key"
wait_until 60 "${CRED[@]}" --timeout 10 status </dev/null ||
  fail "the agent is not connected with its master key ($CRED_EXE status)" "$AGENT_LOG"
ok "device status approved; cloud connected, master key present"

# ---------------------------------------------------------------------------------------------
step "local account adopted"
if [ "$WINDOWS" = 1 ]; then
  ok "skipped: no local account under Wine (the sign-in needs none)"
else
  adopted() { grep -q '^alice:[^:]*:[^:]*:[^:]*:Alice Archer' "$ETC/passwd" && grep -q '^sudo:.*[:,]alice\(,\|$\)' "$ETC/group"; }
  waiting "the directory sync to adopt alice"
  wait_until 60 adopted || fail "alice was not adopted (full name and group)" "$AGENT_LOG"
  FULLNAME=$(grep '^alice:' "$ETC/passwd" | cut -d: -f5)
  GROUPS_OF=$(awk -F: '$4 ~ /(^|,)alice(,|$)/ {print $1}' "$ETC/group" | paste -sd, -)
  ok "alice: full name \"$FULLNAME\", groups $GROUPS_OF"
fi

# ---------------------------------------------------------------------------------------------
step "sign alice in"
printf '%s\n' "$PASSWORD" | "${CRED[@]}" signin --user alice --password-stdin >"$LOGS/signin.log" 2>&1 ||
  fail "orbix-credclient signin failed (exit $?)" "$LOGS/signin.log"
set +e
printf 'not-the-password\n' | "${CRED[@]}" signin --user alice --password-stdin >"$LOGS/signin-wrong.log" 2>&1
WRONG_RC=$?
set -e
[ "$WRONG_RC" -eq 13 ] || fail "a wrong password gave exit $WRONG_RC, not 13" "$LOGS/signin-wrong.log"
ok "$(grep -m1 '^random key' "$LOGS/signin.log"); wrong password: $(grep -m1 'refused' "$LOGS/signin-wrong.log")"

# ---------------------------------------------------------------------------------------------
step "sign-in event at the cloud"
UPLOADS=$SANDBOX/cloud/uploads/$DEVICE/log.jsonl
# The agent uploads its journal in batches, at most once a minute.
waiting "the journal upload (batches go at most once a minute)"
wait_until 90 grep -q 'alice has signed in to' "$UPLOADS" || fail "no user_login_succeeded upload" "$AGENT_LOG"
EVENT=$(grep -o '"event":"alice has signed in to[^"]*"' "$UPLOADS" | head -n 1)
ok "$EVENT"

# ---------------------------------------------------------------------------------------------
step "the administrator's status tool"
# The agent rewrites its status snapshot every 30 s and at each change of its state.
status_healthy() { "${STATUS[@]}" >"$LOGS/status.log" 2>&1; }
waiting "orbix-status to find the agent healthy"
wait_until 90 status_healthy || fail "orbix-status did not find the agent healthy" "$LOGS/status.log"
ok "healthy (exit 0)"

# ---------------------------------------------------------------------------------------------
echo
echo "Summary"
sed 's/^/  enrol:   /' "$LOGS/enroll.log"
sed 's/^/  sign-in: /' "$LOGS/signin.log"
sed 's/^/  refused: /' "$LOGS/signin-wrong.log"
echo "  uploads: $(wc -l <"$UPLOADS") log batch(es) in $UPLOADS"
echo "  logs:    $AGENT_LOG, $LOGS/"
echo "  orbix-status:"
"${STATUS[@]}" | tr -d '\r' | sed 's/^/    /' || true

if [ "$MODE" = keep ]; then
  # Each process by the first word of its command line as it runs now (Wine shows the Windows
  # program there), so that --stop ends only these.
  first_word() { tr '\0' '\n' <"/proc/$1/cmdline" | head -n 1; }
  printf 'agent %s %s %s\ncloud %s TERM %s\n' "$AGENT_PID" "$AGENT_STOP" "$(first_word "$AGENT_PID")" "$CLOUD_PID" \
    "$(first_word "$CLOUD_PID")" >"$KEPT"
  if [ "$WINDOWS" = 1 ]; then
    {
      echo "export WINEPREFIX=$WINEPREFIX WINEDEBUG=-all"
      echo "export ORBIX_PROGRAMDATA='$ORBIX_PROGRAMDATA'"
      echo "export ORBIX_PIPE_DIR='$ORBIX_PIPE_DIR'"
      echo "export SSL_CERT_FILE='$SSL_CERT_FILE'"
      echo "export ORBIX_PIPE_SERVER_ACCOUNT='$ORBIX_PIPE_SERVER_ACCOUNT'"
      echo "export PATH=$(dirname "$CLOUD"):\$PATH"
      echo "orbix-credclient() { wine $CRED_EXE \"\$@\"; }"
      echo "orbix-status() { wine $STATUS_EXE \"\$@\"; }"
    } >"$SANDBOX/env.sh"
  else
    {
      echo "export PROGRAMDATA=$PROGRAMDATA"
      echo "export ORBIX_PIPE_DIR=$ORBIX_PIPE_DIR"
      echo "export ORBIX_REGISTRY_ROOT=$ORBIX_REGISTRY_ROOT"
      echo "export ORBIX_ACCOUNTS_ROOT=$ORBIX_ACCOUNTS_ROOT"
      echo "export SSL_CERT_FILE=$SSL_CERT_FILE"
      echo "export PATH=$(dirname "$CRED_EXE"):$(dirname "$STATUS_EXE"):$(dirname "$CLOUD"):\$PATH"
    } >"$SANDBOX/env.sh"
  fi
  echo
  echo "The agent (pid $AGENT_PID) and the development cloud (pid $CLOUD_PID) keep running."
  echo "To go on by hand, run these in your shell (or: . $SANDBOX/env.sh):"
  sed 's/^/  /' "$SANDBOX/env.sh"
  echo "alice's password: $PASSWORD"
  echo "Then, for example:"
  echo "  orbix-credclient status"
  echo "  orbix-status                                              # add --json for scripts"
  echo "  orbix-credclient signin --user alice --password-stdin      # type the password above"
  echo "  orbix-devcloud admin --state $SANDBOX/cloud users"
  echo "  orbix-devcloud admin --state $SANDBOX/cloud disable-user --user alice"
  echo "  tail -f $AGENT_LOG"
  echo "When done: ${DEMO_DIR:+DEMO_DIR=$SANDBOX }scripts/demo.sh --stop"
  KEEPING=1
  exit 0
fi

printf 'stopping the agent and the cloud ... '
kill "-$AGENT_STOP" "$AGENT_PID"
for _ in $(seq 1 100); do kill -0 "$AGENT_PID" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$AGENT_PID" 2>/dev/null; then echo "the agent did not stop within 10s"; exit 1; fi
wait "$AGENT_PID" 2>/dev/null || true
AGENT_PID=""
echo "done"

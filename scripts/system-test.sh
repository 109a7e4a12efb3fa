#!/usr/bin/env bash
# The system test: the Debian package on a booted Debian 12 with systemd, as an administrator
# uses it. Builds the package (scripts/package.sh), makes a Debian root once with debootstrap
# into a cache outside the checkout (keyed by what it installs), boots a fresh copy of it with
# systemd-nspawn for each group of scenarios, runs every command inside the booted system
# (nsenter into its PID 1), and always powers the container off and removes its copy. The
# development cloud runs on the host's loopback, which the container shares.
# Scenarios (one result line each, then "system: N passed, M failed"):
#   a  apt installs the package and its dependencies; the unit waits for the enrolment
#   b  local accounts made with useradd are adopted by the directory as documented
#   c  INSTALL.md's commands, as written: trust, enrol, start, approval, journal upload
#   d  a sign-in with orbix-credclient; orbix-status healthy
#   e  a reboot: the agent starts by itself and the sign-in works again
#   f  the self-upgrade offered by the cloud (systemd-run + apt-get)
#   g  a container without CAP_IPC_LOCK: the agent says why it cannot work
#   h  apt remove keeps the enrolment and takes the PAM module out, apt purge removes it
#   i  ssh on the loopback: alice with the directory password, a wrong one, a local-only user
#   j  su through common-auth: the same three sign-ins
#   k  INSTALL.md's pam-auth-update switches the directory sign-in off and on again
# Needs root (systemd-nspawn). Settings:
#   ORBIX_SYSTEM_CACHE=DIR   where the Debian root is kept (default /var/cache/orbix-system-test)
#   ORBIX_SYSTEM_LIMIT=S     hard time limit of the whole stage in seconds (default 900)
#   ORBIX_SYSTEM_ONLY="a g"  run only the groups holding these scenarios
#   JOBS=N                   build jobs (default 4)
# A failing scenario shows the container's journal and the agent's service.log. To add a
# scenario: write scenario_X (commands inside through `inside`, checks through `check`, waits
# through `await`, INSTALL.md's marked blocks through `doc_block`), give it a TITLE, add it to
# ALL, and list it in a group at the end (a group boots one fresh machine).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
LIMIT=${ORBIX_SYSTEM_LIMIT:-900}

# The hard limit: the stage runs under timeout, which ends the whole process group; the trap
# below still powers the container off and removes its copy.
# An interrupt reaches the stage the same way (timeout's process group is its own).
if [ -z "${ORBIX_SYSTEM_TIMED:-}" ]; then
  export ORBIX_SYSTEM_TIMED=1
  timeout --kill-after=60 "$LIMIT" "$ROOT/scripts/system-test.sh" "$@" &
  timed=$!
  # To what $! names: timeout, or the subshell that runs it; either passes it on to the stage.
  trap 'kill -TERM $(ps -o pid= --ppid "$timed") 2>/dev/null || true' INT TERM
  rc=0
  wait "$timed" || rc=$?
  # A signal ends the wait early: wait again while the stage cleans up.
  while kill -0 "$timed" 2>/dev/null; do wait "$timed" || rc=$?; done
  [ "$rc" -eq 124 ] && echo "system-test: stopped at the time limit of ${LIMIT}s"
  exit "$rc"
fi

CACHE=${ORBIX_SYSTEM_CACHE:-/var/cache/orbix-system-test}
BUILD=$ROOT/build/release # where scripts/package.sh makes its release build
JOBS=${JOBS:-4}
SUITE=bookworm
# What the root holds besides the minimal base. Part of the cache key: a new package here
# makes a new root.
ROOT_PACKAGES=(systemd systemd-sysv dbus login passwd libpam-runtime procps iproute2 sudo ca-certificates openssh-server)

declare -A TITLE=(
  [a]="apt installs the package from Debian; the unit waits for the enrolment"
  [b]="accounts made with useradd are adopted as documented"
  [c]="INSTALL.md as written: trust, enrol, start, approval, journal upload"
  [d]="a sign-in with orbix-credclient; orbix-status healthy"
  [e]="a reboot: the agent starts, connects, the sign-in works again"
  [f]="the upgrade offered by the cloud, through systemd-run and apt-get"
  [g]="without CAP_IPC_LOCK the agent says why it cannot work"
  [h]="apt remove keeps the enrolment and a working common-auth, apt purge removes it"
  [i]="ssh: the directory password signs alice in, a wrong one is refused, a local user signs in"
  [j]="su through common-auth: the same three sign-ins"
  [k]="pam-auth-update as INSTALL.md says: the directory sign-in off, then on again"
)
ALL=(a b c d e f g h i j k)
# Scenarios that only look at the machine: the rest of their group runs after their failure too.
LOOK_ONLY=" b d i j "
declare -A RESULT=()

[ "$(id -u)" -eq 0 ] || { echo "system-test: needs root (systemd-nspawn boots the test machine)"; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/orbix-system.XXXXXX")
LOGS=$WORK/logs
SHARE=$WORK/share # the container's /share
mkdir -p "$LOGS" "$SHARE/pkg"
MACHINE=""        # the running container's copy of the root
NSPAWN_PID=""
LEADER=""         # the container's PID 1, as the host sees it
CLOUD_PIDS=()
SUMMARY_DONE=0

say() { printf '%s\n' "$*"; }

summary() {
  [ "$SUMMARY_DONE" = 1 ] && return
  SUMMARY_DONE=1
  local p=0 f=0 s
  for s in "${ALL[@]}"; do
    case "${RESULT[$s]:-}" in
      passed) p=$((p + 1)) ;;
      skipped) ;;
      *) f=$((f + 1)) ;;
    esac
  done
  local names=() failed=()
  for s in "${ALL[@]}"; do
    [ "${RESULT[$s]:-}" = skipped ] && continue
    names+=("$s")
    [ "${RESULT[$s]:-}" = passed ] || failed+=("$s")
  done
  say "system scenarios: ${names[*]:-none}${failed[*]:+ (failed: ${failed[*]})}"
  say "system: $p passed, $f failed"
}

# The stage's own output, also for a cleanup that runs in the middle of a scenario (whose output
# goes to its log).
exec 3>&1 4>&2
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  exec >&3 2>&4
  machine_stop || true
  local pid
  for pid in "${CLOUD_PIDS[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  summary
  if [ "$rc" -eq 0 ] && [ -z "${ORBIX_SYSTEM_KEEP_LOGS:-}" ]; then
    rm -rf "$WORK"
  else
    say "system-test: logs in $LOGS"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 143' INT TERM

. "$ROOT/scripts/wait-until.sh"

# --- the Debian root -------------------------------------------------------------------------

# The machine's Debian sources of this suite as one-line entries: "deb URI SUITE COMPONENTS".
host_sources() {
  {
    cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null | sed -n 's/^[[:space:]]*deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\{0,1\}//p' |
      awk '{ print "deb " $0 }'
    local f
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      awk 'function flush() { if (types ~ /(^| )deb( |$)/ && uris != "") { n = split(uris, u, " "); m = split(suites, s, " ");
             for (i = 1; i <= n; i++) for (j = 1; j <= m; j++) print "deb " u[i] " " s[j] " " comps } types = uris = suites = comps = "" }
           /^[[:space:]]*$/ { flush(); next }
           /^#/ { next }
           /^Types:/ { sub(/^Types:[[:space:]]*/, ""); types = $0 }
           /^URIs:/ { sub(/^URIs:[[:space:]]*/, ""); uris = $0 }
           /^Suites:/ { sub(/^Suites:[[:space:]]*/, ""); suites = $0 }
           /^Components:/ { sub(/^Components:[[:space:]]*/, ""); comps = $0 }
           END { flush() }' "$f"
    done
  } | awk -v suite="$SUITE" '$1 == "deb" && ($3 == suite || index($3, suite "-") == 1)' | sort -u
}

make_root() {
  local key
  key=$(printf '%s\n' "$SUITE" minbase "${ROOT_PACKAGES[@]}" | sha256sum | cut -c1-16)
  DEBIAN_ROOT=$CACHE/root-$key
  mkdir -p "$CACHE"
  exec 9>"$CACHE/.lock"
  flock 9
  if [ ! -f "$DEBIAN_ROOT/.complete" ]; then
    local mirror start=$SECONDS
    mirror=$(host_sources | awk -v suite="$SUITE" '$3 == suite { print $2; exit }')
    [ -n "$mirror" ] || { say "system-test: no Debian $SUITE source in /etc/apt/sources.list*"; return 1; }
    rm -rf "$DEBIAN_ROOT" "$DEBIAN_ROOT.new"
    printf 'the Debian root (debootstrap, once) ... '
    if ! debootstrap --variant=minbase "--include=$(IFS=,; echo "${ROOT_PACKAGES[*]}")" "$SUITE" "$DEBIAN_ROOT.new" "$mirror" \
      >"$LOGS/debootstrap.log" 2>&1; then
      say "FAILED"
      tail -n 20 "$LOGS/debootstrap.log"
      return 1
    fi
    touch "$DEBIAN_ROOT.new/.complete"
    mv "$DEBIAN_ROOT.new" "$DEBIAN_ROOT"
    say "made in $((SECONDS - start))s: $DEBIAN_ROOT"
  fi
  # The stamp says when a root was last used; roots of other package lists unused for a day go.
  touch "$DEBIAN_ROOT"
  find "$CACHE" -mindepth 1 -maxdepth 1 -name 'root-*' ! -path "$DEBIAN_ROOT" ! -newermt '-1 day' -exec rm -rf {} +
  flock -u 9
}

# --- the booted machine ----------------------------------------------------------------------

# Boots the machine: a fresh copy of the root (unless "again": the same copy once more), with
# every capability as a real machine's root has (or "default": systemd-nspawn's own set).
machine_boot() {  # name caps [again]
  local name=$1 caps=$2 again=${3:-}
  if [ "$again" != again ]; then
    MACHINE=$WORK/machine-$name
    cp -a --reflink=auto "$DEBIAN_ROOT" "$MACHINE"
    rm -f "$MACHINE/.complete"
    host_sources >"$MACHINE/etc/apt/sources.list"
    # The test machine's own apt setting: a mirror's passing hiccup is tried again.
    printf 'Acquire::Retries "5";\n' >"$MACHINE/etc/apt/apt.conf.d/80orbix-test-retries"
    # The machine's sshd shares the host's network: the host's loopback only, on a port free
    # now, with password sign-in (through PAM), before its first start.
    pick_ssh_port || { WHY="no free port for the machine's sshd"; return 1; }
    printf 'ListenAddress 127.0.0.1\nPort %s\nPasswordAuthentication yes\nPermitRootLogin no\n' "$SSH_PORT" \
      >"$MACHINE/etc/ssh/sshd_config.d/80-orbix-test.conf"
  fi
  local args=(-q -D "$MACHINE" --boot --register=no --keep-unit --console=pipe "--machine=orbix-test-$name-$$"
    "--bind=$SHARE:/share")
  [ "$caps" = all ] && args+=(--capability=all)
  systemd-nspawn "${args[@]}" </dev/null >>"$LOGS/console-$name.log" 2>&1 &
  NSPAWN_PID=$!
  # The container's init, once systemd-nspawn has started it (not a helper child of its own).
  leader() { LEADER=$(ps --ppid "$NSPAWN_PID" -o pid=,comm= | awk '$2 == "systemd" { print $1; exit }'); [ -n "$LEADER" ]; }
  wait_until 30 leader || { WHY="systemd-nspawn did not start the container"; return 1; }
  # "degraded" is an answer too: the failed units show in the journal of a failing scenario.
  local state
  state=$(timeout 90 nsenter -t "$LEADER" -a systemctl is-system-running --wait 2>/dev/null) || true
  case "$state" in
    running | degraded) ;;
    *) WHY="the container did not finish booting (state '$state')"; return 1 ;;
  esac
}

# A port nobody listens on, below the range the kernel hands out to outgoing connections.
SSH_PORT=""
pick_ssh_port() {
  local i p
  for i in $(seq 50); do
    p=$((20000 + RANDOM % 12000))
    if [ -z "$(ss -Htln "sport = :$p")" ]; then
      SSH_PORT=$p
      return 0
    fi
  done
  return 1
}

# Powers the machine off and waits for systemd-nspawn to end (killed after 60 s).
machine_poweroff() {
  [ -n "$NSPAWN_PID" ] || return 0
  if kill -0 "$NSPAWN_PID" 2>/dev/null; then
    [ -n "$LEADER" ] && timeout 20 nsenter -t "$LEADER" -a systemctl poweroff >/dev/null 2>&1 || kill -TERM "$NSPAWN_PID" 2>/dev/null || true
    nspawn_gone() { ! kill -0 "$NSPAWN_PID" 2>/dev/null; }
    wait_until 60 nspawn_gone || kill -KILL "$NSPAWN_PID" 2>/dev/null || true
  fi
  wait "$NSPAWN_PID" 2>/dev/null || true
  NSPAWN_PID=""
  LEADER=""
}

machine_stop() {
  machine_poweroff
  [ -n "$MACHINE" ] && rm -rf "$MACHINE"
  MACHINE=""
}

# Runs a command inside the booted machine as its root, with a clean environment; VAR=value
# words before the command are set for it.
INSIDE_ENV=(env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 TERM=dumb
  DEBIAN_FRONTEND=noninteractive)
inside() {
  nsenter -t "$LEADER" -a "${INSIDE_ENV[@]}" "$@"
}
inside_sh() { inside bash -c "$1"; }

# A check: runs the command (its output in the scenario's log); on failure names what failed.
check() {  # what command...
  local what=$1
  shift
  printf '$ %s\n' "$*" >>"$SLOG"
  if ! "$@" >>"$SLOG" 2>&1; then
    WHY=$what
    return 1
  fi
}
# A wait inside a scenario: at most $2 seconds for the command to succeed.
await() {  # what seconds command...
  local what=$1 limit=$2
  shift 2
  printf '$ (waiting up to %ss) %s\n' "$limit" "$*" >>"$SLOG"
  wait_until "$limit" "$@" || { WHY="$what (waited ${limit}s)"; return 1; }
}

# INSTALL.md's block marked "system-test: NAME", run as written inside, in the folder $2.
doc_block() {  # name folder
  local text
  text=$(awk -v name="$1" '
    $0 == "<!-- system-test: " name " -->" { marked = 1; next }
    marked && /^```/ { if (inblock) exit; inblock = 1; next }
    inblock { print }' "$ROOT/packaging/INSTALL.md")
  [ -n "$text" ] || { WHY="INSTALL.md has no block marked '$1'"; return 1; }
  printf '$ (INSTALL.md: %s)\n%s\n' "$1" "$text" >>"$SLOG"
  if ! inside env TENANT="$TENANT" DOMAIN="$DOMAIN" CLOUD_CA=/share/cloud/ca.pem bash -euo pipefail -c "cd '$2'; $text" \
    >>"$SLOG" 2>&1; then
    WHY="INSTALL.md's '$1' commands failed"
    return 1
  fi
}

unit_prop() { inside systemctl show -p "$1" --value orbix-agent.service; }
unit_status_has() { unit_prop StatusText | grep -qF -- "$1"; }

# Shows what a person needs to see why a scenario failed.
show_failure() {
  say "  why: $WHY"
  say "  scenario log ($SLOG):"
  tail -n 25 "$SLOG" 2>&1 | sed 's/^/  | /' || true
  if [ -n "$LEADER" ] && kill -0 "$NSPAWN_PID" 2>/dev/null; then
    say "  the container's journal (last 60 lines):"
    inside journalctl -b --no-pager -n 60 2>&1 | sed 's/^/  | /' || true
    say "  the agent's service.log (last 40 lines):"
    inside tail -n 40 $DATA/log/service.log 2>&1 | sed 's/^/  | /' || true
  fi
}

# Runs scenarios in order; after a failure (but of one that only looks) the rest of the group
# cannot run.
run_group() {  # scenario...
  local s blocked=""
  for s in "$@"; do
    if [ -n "$blocked" ]; then
      RESULT[$s]="not run"
      say "system $s: FAILED  ${TITLE[$s]}: not run, scenario $blocked failed"
      continue
    fi
    SLOG=$LOGS/scenario-$s.log
    WHY=""
    local start=$SECONDS
    if "scenario_$s" >>"$SLOG" 2>&1; then
      RESULT[$s]=passed
      say "system $s: ok      ${TITLE[$s]} ($((SECONDS - start))s)"
    else
      RESULT[$s]=failed
      say "system $s: FAILED  ${TITLE[$s]} ($((SECONDS - start))s)"
      show_failure
      [[ "$LOOK_ONLY" == *" $s "* ]] || blocked=$s
    fi
  done
}

# Boots a fresh machine for the group and runs its setup step; a machine that does not boot
# (or set up) fails the whole group.
boot_group() {  # name caps setup scenario...
  local name=$1 caps=$2 setup=$3
  shift 3
  WHY=""
  if ! machine_boot "$name" "$caps" || ! "$setup"; then
    local s
    for s in "$@"; do
      RESULT[$s]=failed
      say "system $s: FAILED  ${TITLE[$s]}: $WHY"
    done
    SLOG=$LOGS/boot-$name.log
    : >"$SLOG"
    show_failure
    machine_stop
    return 0
  fi
  run_group "$@"
  machine_stop
}

# --- the development cloud -------------------------------------------------------------------

# Starts a development cloud with its own state folder under /share; sets CLOUD, DOMAIN, PORT.
start_cloud() {  # name
  CLOUD=$SHARE/cloud-$1
  mkdir -p "$CLOUD/packages"
  umask 077
  cat >"$CLOUD/directory.json" <<EOF
{"tenant":"$TENANT","users":[
 {"id":"u-100-alice","username":"alice","password":"$PASSWORD","full_name":"Alice Archer","status":"Active","privilege":"administrator","version":1},
 {"id":"u-101-bob","username":"bob","password":"Bob-pass-2","full_name":"Bob Brown","status":"Disabled","privilege":"user","version":1},
 {"id":"u-102-carol","username":"carol","password":"Carol-pass-3","full_name":"Clark, Carol","status":"Active","privilege":"user","version":1},
 {"id":"u-103-backup","username":"backup-svc","password":"Backup-pass-4","full_name":"Directory Backup","status":"Active","privilege":"administrator","version":1}]}
EOF
  umask 022
  "$DEVCLOUD" serve --state "$CLOUD" --port 0 --admin-port 0 --files-port 0 --tenant "$TENANT" \
    </dev/null >"$LOGS/devcloud-$1.out" 2>"$LOGS/devcloud-$1.log" &
  CLOUD_PIDS+=($!)
  cloud_ready() { grep -q '^orbix-devcloud ready' "$LOGS/devcloud-$1.out"; }
  wait_until 30 cloud_ready "$1" || { say "system-test: the development cloud did not start"; tail -n 20 "$LOGS/devcloud-$1.log"; return 1; }
  PORT=$(sed -n 's/^orbix-devcloud ready port=\([0-9]*\).*/\1/p' "$LOGS/devcloud-$1.out")
  DOMAIN=127.0.0.1:$PORT
  # The CA as INSTALL.md's CLOUD_CA names it inside.
  ln -sfn "cloud-$1" "$SHARE/cloud"
}
admin() { "$DEVCLOUD" admin --state "$CLOUD" "$@"; }

# --- scenarios -------------------------------------------------------------------------------
# Each runs inside the booted machine; a failing check ends it (WHY names what failed).

DATA=/var/lib/Brennock/OrbixIdentityAgent

# The machine's common-auth, shown in the log; fails when it does not hold pam_unix.
common_auth() {  # when
  printf -- '--- /etc/pam.d/common-auth %s\n' "$1"
  inside grep -v -e '^#' -e '^$' /etc/pam.d/common-auth | tee "$LOGS/common-auth.txt"
  grep -q 'pam_unix\.so' "$LOGS/common-auth.txt" || { WHY="common-auth $1 has no pam_unix"; return 1; }
}

scenario_a() {
  check "the package was not copied" cp "$DEB" "$SHARE/pkg/" || return 1
  common_auth "before the installation" || return 1
  doc_block install /share/pkg || return 1
  # The profile, put in by the package without a hand edit: ahead of pam_unix, so that the
  # directory's users are signed in by the agent and local users fall through.
  common_auth "after the installation" || return 1
  local orbix unix
  orbix=$(grep -n 'pam_orbix\.so' "$LOGS/common-auth.txt" | head -n 1 | cut -d: -f1)
  unix=$(grep -n 'pam_unix\.so' "$LOGS/common-auth.txt" | head -n 1 | cut -d: -f1)
  [ -n "$orbix" ] && [ "$orbix" -lt "$unix" ] || { WHY="common-auth does not name pam_orbix ahead of pam_unix"; return 1; }
  grep -q "orbix-agent: this device is not enrolled yet; run orbix-enroll" "$SLOG" ||
    { WHY="the installation did not say what to do next"; return 1; }
  check "the package is not installed" inside dpkg-query -W -f '${Status} ${Version}\n' orbix-agent || return 1
  check "the unit is not installed" inside systemctl cat orbix-agent.service || return 1
  local enabled active
  enabled=$(inside systemctl is-enabled orbix-agent 2>&1 || true)
  active=$(inside systemctl is-active orbix-agent 2>&1 || true)
  [ "$enabled" = disabled ] && [ "$active" = inactive ] ||
    { WHY="before the enrolment the unit is $enabled and $active, not disabled and inactive"; return 1; }
  # The package as built: Debian's hardening flags on every program.
  wait "$LINTIAN_PID" || true
  cat "$LOGS/lintian.log"
  if grep -E '^[EWIP]: orbix-agent: hardening-' "$LOGS/lintian.log"; then
    WHY="lintian --pedantic names hardening tags"
    return 1
  fi
  grep -q '^[EWIP]: orbix-agent: ' "$LOGS/lintian.log" || { WHY="lintian gave no verdict on the package"; return 1; }
}

# The machine's own local accounts, made by its own tools before the package comes: an
# administrator, a standard user, a comment with commas, and a system account that carries a
# directory user's name. Scenario b checks them once c has enrolled and approved the device.
# erin is local only, with a local password: the directory does not know her.
ACCOUNTS_BEFORE=""
local_accounts() {
  inside_sh '
    useradd -m -s /bin/bash -c "alice (local)" alice
    useradd -m -s /bin/bash -G sudo -c "Bob Brown" bob
    useradd -m -s /bin/bash -c "Carol C,Room 4,555-0100," carol
    useradd --system -M -s /usr/sbin/nologin -c "backup service" backup-svc
    useradd -m -s /bin/bash -c "Erin Ebdon (local only)" erin' >"$LOGS/accounts.log" 2>&1 || {
    WHY="useradd failed: $(tail -n 1 "$LOGS/accounts.log")"
    return 1
  }
  printf 'erin:%s\n' "$LOCAL_PASSWORD" | inside chpasswd || { WHY="chpasswd failed for erin"; return 1; }
  ACCOUNTS_BEFORE=$(inside_sh 'grep "^backup-svc:" /etc/passwd /etc/shadow /etc/group /etc/gshadow')
}

scenario_b() {
  if ! wait_until 60 adopted_as_documented; then
    WHY="not adopted as documented: $(adopted_as_documented 2>&1 | tail -n 1)"
    return 1
  fi
  inside_sh 'grep -E "^(alice|bob|carol|backup-svc|sudo|users):" /etc/passwd /etc/shadow /etc/group'
}

adopted_as_documented() {
  local passwd shadow group today
  passwd=$(inside cat /etc/passwd) && shadow=$(inside cat /etc/shadow) && group=$(inside cat /etc/group) || return 1
  today=$(($(date +%s) / 86400))
  # alice: the directory's administrator; full name and the sudo group from the directory.
  grep -q '^alice:[^:]*:[^:]*:[^:]*:Alice Archer:' <<<"$passwd" || { echo "alice's full name"; return 1; }
  grep -qE '^sudo:[^:]*:[^:]*:(.*,)?alice(,|$)' <<<"$group" || { echo "alice is not in sudo"; return 1; }
  # bob: a standard user of the directory, disabled there: out of sudo, expired.
  grep -qE '^sudo:[^:]*:[^:]*:(.*,)?bob(,|$)' <<<"$group" && { echo "bob is still in sudo"; return 1; }
  local expire
  expire=$(awk -F: '$1 == "bob" { print $8 }' <<<"$shadow")
  [ -n "$expire" ] && [ "$expire" -le "$today" ] || { echo "bob is not disabled (expiry '$expire')"; return 1; }
  # carol: the comma of the directory's full name is written %2C in the first comment field;
  # her other comment fields stay.
  grep -q '^carol:[^:]*:[^:]*:[^:]*:Clark%2C Carol,Room 4,555-0100,:' <<<"$passwd" || { echo "carol's comment"; return 1; }
  grep -qE '^users:[^:]*:[^:]*:(.*,)?carol(,|$)' <<<"$group" || { echo "carol is not in users"; return 1; }
  local e
  e=$(awk -F: '$1 == "carol" { print $8 }' <<<"$shadow")
  [ -z "$e" ] || [ "$e" -gt "$today" ] || { echo "carol is disabled"; return 1; }
  # backup-svc: a system account with a directory user's name stays byte for byte.
  [ "$(inside_sh 'grep "^backup-svc:" /etc/passwd /etc/shadow /etc/group /etc/gshadow')" = "$ACCOUNTS_BEFORE" ] ||
    { echo "the system account backup-svc changed"; return 1; }
}

scenario_c() {
  doc_block trust / || return 1
  doc_block enrol / || return 1
  inside test -f /root/orbix-registration.json || { WHY="orbix-enroll wrote no registration record"; return 1; }
  [ "$(inside cat $DATA/device_status)" = init ] || { WHY="the device status after the enrolment is not init"; return 1; }
  # The directory's administrator takes the record (the development cloud: into its state).
  DEVICE=$(inside cat /root/orbix-registration.json | sed -n 's/.*"uuid" *: *"\([^"]*\)".*/\1/p')
  [ -n "$DEVICE" ] || { WHY="no device UUID in the registration record"; return 1; }
  mkdir -p "$CLOUD/devices"
  inside cat /root/orbix-registration.json >"$CLOUD/devices/$DEVICE.json"
  doc_block start / || return 1
  inside test ! -e /root/orbix-registration.json || { WHY="the registration record is still there"; return 1; }
  # Type=notify: active only once the agent said READY=1.
  [ "$(unit_prop ActiveState)" = active ] || { WHY="the unit is not active after systemctl enable --now"; return 1; }
  await "no documented 'waiting for approval' state" 60 unit_status_has "connected to $DOMAIN: waiting for approval" || return 1
  doc_block check / || true # orbix-status says "degraded" until the approval: shown, not judged
  grep -qF "Status: \"connected to $DOMAIN: waiting for approval\"" "$SLOG" ||
    { WHY="systemctl status does not show the documented Status line"; return 1; }
  check "the approval at the cloud failed" admin set-status --device "$DEVICE" --status updated --notify approve || return 1
  await "no documented 'approved' state" 60 unit_status_has "connected to $DOMAIN: approved" || return 1
  [ "$(inside cat $DATA/device_status)" = approved ] || { WHY="the device status is not approved"; return 1; }
  # The directory's users reach the local accounts (scenario b looks at them in detail).
  synced() { inside grep -q '^alice:[^:]*:[^:]*:[^:]*:Alice Archer:' /etc/passwd; }
  await "the directory's users did not reach the local accounts" 90 synced || return 1
  uploaded() { [ -s "$CLOUD/uploads/$DEVICE/log.jsonl" ]; }
  await "no journal upload reached the cloud" 90 uploaded || return 1
  [ "$(unit_prop NRestarts)" = 0 ] || { WHY="the unit was restarted $(unit_prop NRestarts) times"; return 1; }
}

signin() {  # password
  printf '%s\n' "$1" | inside orbix-credclient signin --user alice --password-stdin
}
healthy() { inside orbix-status >"$LOGS/status.txt" 2>&1; }

scenario_d() {
  check "alice's sign-in failed" signin "$PASSWORD" || return 1
  local rc=0
  signin "not-$PASSWORD" >>"$SLOG" 2>&1 || rc=$?
  [ "$rc" -eq 13 ] || { WHY="a wrong password gave exit $rc, not 13"; return 1; }
  await "orbix-status did not find the agent healthy" 90 healthy || { cat "$LOGS/status.txt"; return 1; }
  inside orbix-status
}

# --- signing in through the machine's PAM stack ---

# `id` over ssh from the host to the machine's sshd, signed in with the password (which stays
# out of the command line); nothing of the host's own ssh setup is read or written.
ssh_id() {  # user password
  SSHPASS=$2 timeout 30 sshpass -e ssh -F /dev/null -p "$SSH_PORT" -o UserKnownHostsFile="$WORK/known_hosts" \
    -o GlobalKnownHostsFile=/dev/null -o StrictHostKeyChecking=accept-new -o PubkeyAuthentication=no \
    -o IdentityAgent=none -o PreferredAuthentications=password -o NumberOfPasswordPrompts=1 \
    -o ConnectTimeout=10 -o LogLevel=ERROR "$1@127.0.0.1" id
}

# `su USER -c id` inside, run by an unprivileged user (nobody) on a terminal of its own: su's
# prompt reads the terminal, so the password is typed once the prompt shows and echo is off.
su_id() {  # user password
  ANSWER=$2 timeout 30 python3 -c '
import os, pty, select, sys, termios, time
deadline = time.monotonic() + 25
pid, fd = pty.fork()
if pid == 0:
    os.execvp(sys.argv[1], sys.argv[1:])
answer = os.environ["ANSWER"].encode()
out, typed = b"", False
while time.monotonic() < deadline:
    if not typed and b"Password: " in out and not termios.tcgetattr(fd)[3] & termios.ECHO:
        os.write(fd, answer + b"\n")
        typed = True
    if select.select([fd], [], [], 0.05)[0]:
        try:
            chunk = os.read(fd, 4096)
        except OSError:  # the terminal is closed: su has ended
            break
        if not chunk:
            break
        out += chunk
else:
    os.kill(pid, 9)  # no end within the time: nothing waits for it
sys.stdout.write(out.replace(answer, b"(password)").decode(errors="replace"))
sys.exit(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
' nsenter -t "$LEADER" -a "${INSIDE_ENV[@]}" runuser -u nobody -- su "$1" -c id
}

# One sign-in by WAY (ssh_id or su_id), with its result line in the log; "signed in" wants
# a shell as the user (the account's uid on this machine), "refused" wants none.
sign_in() {  # way user password what expected
  local way=$1 user=$2 password=$3 what=$4 expected=$5 out rc=0 uid
  out=$("$way" "$user" "$password" 2>&1) || rc=$?
  out=$(tr -d '\r' <<<"$out")
  uid=$(inside id -u "$user")
  if [ "$rc" = 0 ] && grep -q "^uid=$uid($user) " <<<"$out"; then
    printf '%s %s, %s: signed in: %s\n' "${way%_id}" "$user" "$what" "$(grep '^uid=' <<<"$out")"
    [ "$expected" = "signed in" ] && return 0
  else
    printf '%s %s, %s: refused (exit %s): %s\n' "${way%_id}" "$user" "$what" "$rc" "$(tail -n 1 <<<"$out")"
    [ "$expected" = refused ] && ! grep -q '^uid=' <<<"$out" && return 0
  fi
  WHY="${way%_id} $user with $what: not $expected"
  return 1
}

# The module's own line for the service, so that a sign-in was the agent's and not pam_unix's.
module_signed_in() {  # service user
  inside journalctl -b -q --no-pager -o cat | grep -q "^pam_orbix($1:auth): authentication success;.* user=$2\$"
}

# The three sign-ins of scenarios i and j.
three_sign_ins() {  # way service
  sign_in "$1" alice "$PASSWORD" "the directory password" "signed in" || return 1
  await "no line of the module for alice's sign-in through $2" 10 module_signed_in "$2" alice || return 1
  sign_in "$1" alice "not-$PASSWORD" "a wrong password" refused || return 1
  sign_in "$1" erin "$LOCAL_PASSWORD" "her local password" "signed in" || return 1
}

scenario_i() {
  check "the machine's sshd does not run" inside systemctl is-active ssh.service || return 1
  three_sign_ins ssh_id sshd
}

scenario_j() {
  three_sign_ins su_id su
}

scenario_k() {
  doc_block pam-off / || return 1
  common_auth "after pam-auth-update --disable orbix" || return 1
  ! grep -q pam_orbix "$LOGS/common-auth.txt" || { WHY="common-auth still names pam_orbix when switched off"; return 1; }
  sign_in ssh_id alice "$PASSWORD" "the directory password, switched off" refused || return 1
  sign_in ssh_id erin "$LOCAL_PASSWORD" "her local password, switched off" "signed in" || return 1
  doc_block pam-on / || return 1
  common_auth "after pam-auth-update --enable orbix" || return 1
  sign_in ssh_id alice "$PASSWORD" "the directory password, switched on again" "signed in" || return 1
}

scenario_e() {
  machine_poweroff
  machine_boot main all again || return 1
  [ "$(inside systemctl is-enabled orbix-agent)" = enabled ] || { WHY="the unit is not enabled after the reboot"; return 1; }
  await "the agent did not start by itself" 60 unit_status_has "connected to $DOMAIN: approved" || return 1
  opened() { inside grep -q '"verifier_db_ready": *true' $DATA/agent_status.json; }
  await "the verifier database was not opened" 60 opened || return 1
  check "the sign-in after the reboot failed" signin "$PASSWORD" || return 1
}

scenario_f() {
  local version newer build
  version=$(inside dpkg-query -W -f '${Version}' orbix-agent)
  build=${version##*-}
  newer=$(printf '%s-%05d' "${version%-*}" $((10#$build + 1)))
  check "the newer package was not built" "$ROOT/scripts/package.sh" --build-dir "$BUILD" --version "$newer" \
    --out "$CLOUD/packages" --compression gzip || return 1
  local pid
  pid=$(unit_prop MainPID)
  check "the cloud's upgrade offer failed" admin upgrade --build-number "$(printf '%05d' $((10#$build + 1)))" \
    --package "orbix-agent_${newer}_$(dpkg --print-architecture).deb" || return 1
  installed() { [ "$(inside dpkg-query -W -f '${Version} ${Status}' orbix-agent)" = "$newer install ok installed" ]; }
  await "the newer package was not installed" 180 installed || { inside journalctl -u orbix-agent-upgrade --no-pager; return 1; }
  inside journalctl -u orbix-agent-upgrade --no-pager
  check "the upgrade did not run through systemd-run" inside_sh 'journalctl -u orbix-agent-upgrade --no-pager | grep -q "Setting up orbix-agent"' || return 1
  restarted() { local now; now=$(unit_prop MainPID); [ "$now" != 0 ] && [ "$now" != "$pid" ] && [ "$(unit_prop ActiveState)" = active ]; }
  await "the unit did not restart on the new version" 60 restarted || return 1
  await "the upgraded agent did not connect" 60 unit_status_has "connected to $DOMAIN: approved" || return 1
  [ "$(inside cat $DATA/device_status)" = approved ] || { WHY="the device is not enrolled and approved after the upgrade"; return 1; }
  check "the sign-in after the upgrade failed" signin "$PASSWORD" || return 1
}

scenario_h() {
  doc_block remove / || return 1
  [ "$(inside systemctl is-active orbix-agent 2>&1 || true)" != active ] || { WHY="the agent still runs after apt remove"; return 1; }
  check "apt remove took the enrolment" inside test -f $DATA/device_status -a -f $DATA/private.key || return 1
  # The sign-in stack as before the package: the module is out and local users sign in.
  common_auth "after the removal" || return 1
  sign_in ssh_id erin "$LOCAL_PASSWORD" "her local password, after apt remove" "signed in" || return 1
  ! grep -q pam_orbix "$LOGS/common-auth.txt" || { WHY="common-auth still names pam_orbix after apt remove"; return 1; }
  doc_block purge / || return 1
  check "apt purge left the data folder" inside test ! -e $DATA || return 1
  check "apt purge left the unit enabled" inside test ! -e /etc/systemd/system/multi-user.target.wants/orbix-agent.service || return 1
  # As INSTALL.md says: the service account stays, a system account without a home.
  check "the service account is not the documented system account" inside_sh \
    'getent passwd velkornaccount | grep -qE "^velkornaccount:x:[0-9]{1,3}:[0-9]+:[^:]*:/nonexistent:/usr/sbin/nologin$"' || return 1
}

scenario_g() {
  check "the package was not copied" cp "$DEB" "$SHARE/pkg/" || return 1
  doc_block install /share/pkg || return 1
  doc_block trust / || return 1
  check "orbix-enroll failed" inside orbix-enroll --tenant "$TENANT" --domain "$DOMAIN" --cloud-state /share/cloud || return 1
  check "systemctl enable --now failed" inside systemctl enable --now orbix-agent || return 1
  # Settled: active (READY=1), named in systemctl status, no retry loop.
  [ "$(unit_prop ActiveState)" = active ] || { WHY="the unit is not active"; return 1; }
  inside systemctl status orbix-agent --no-pager >"$LOGS/g-status.txt" 2>&1 || true
  cat "$LOGS/g-status.txt"
  grep -q 'Status: "idle: memory cannot be locked (memLock: mlock: Operation not permitted).*CAP_IPC_LOCK' "$LOGS/g-status.txt" ||
    { WHY="systemctl status does not name locked memory and CAP_IPC_LOCK"; return 1; }
  local rc=0
  inside orbix-status >"$LOGS/g-orbix-status.txt" 2>&1 || rc=$?
  cat "$LOGS/g-orbix-status.txt"
  [ "$rc" = 1 ] && grep -q -- '- the agent is idle: memory cannot be locked.*CAP_IPC_LOCK' "$LOGS/g-orbix-status.txt" ||
    { WHY="orbix-status (exit $rc) does not name locked memory among its problems"; return 1; }
  # No silent retries: systemd did not start it again, and it never connected.
  [ "$(unit_prop NRestarts)" = 0 ] || { WHY="systemd restarted the agent"; return 1; }
  local device
  device=$(basename "$(ls "$CLOUD"/devices/*.json)" .json)
  check "the cloud does not list its connections" admin connections || return 1
  if admin connections | grep -qi -- "$device"; then
    WHY="the agent connected although it cannot hold its keys"
    return 1
  fi
}

# --- the run ---------------------------------------------------------------------------------

wanted() {  # scenario...: whether ORBIX_SYSTEM_ONLY names any of them
  [ -z "${ORBIX_SYSTEM_ONLY:-}" ] && return 0
  local s
  for s in "$@"; do [[ " $ORBIX_SYSTEM_ONLY " == *" $s "* ]] && return 0; done
  return 1
}

say "== system test (hard limit ${LIMIT}s)"
start_all=$SECONDS
printf 'the package (scripts/package.sh, release build in %s) ... ' "$BUILD"
. "$ROOT/scripts/ccache-env.sh"
if ! DEB=$(CMAKE_BUILD_PARALLEL_LEVEL=$JOBS "$ROOT/scripts/package.sh" --compression gzip 2>"$LOGS/package.log" | tail -n 1) ||
  [ ! -f "$DEB" ]; then
  say "FAILED"
  tail -n 30 "$LOGS/package.log"
  exit 1
fi
if ! CMAKE_BUILD_PARALLEL_LEVEL=$JOBS cmake --build "$BUILD" --target orbix-devcloud >>"$LOGS/package.log" 2>&1; then
  say "FAILED (the development cloud)"
  tail -n 30 "$LOGS/package.log"
  exit 1
fi
DEVCLOUD=$BUILD/tools/devcloud/orbix-devcloud
say "$(basename "$DEB") ($((SECONDS - start_all))s)"
lintian -I --pedantic "$DEB" >"$LOGS/lintian.log" 2>&1 &
LINTIAN_PID=$!

make_root

TENANT=acme-sys
PASSWORD="Sys-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
LOCAL_PASSWORD="Local-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"

if wanted a b c d e f h i j k; then
  start_cloud main
  boot_group main all local_accounts a c b d i j k e f h
else
  for s in a b c d e f h i j k; do RESULT[$s]=skipped; done
fi
if wanted g; then
  # The same hardware (and so the same device UUID) as the first machine: a cloud of its own.
  start_cloud nolock
  boot_group nolock default true g
else
  RESULT[g]=skipped
fi
say "system test: $((SECONDS - start_all))s"
summary
for s in "${ALL[@]}"; do
  case "${RESULT[$s]}" in passed | skipped) ;; *) exit 1 ;; esac
done
exit 0

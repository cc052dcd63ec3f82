#!/usr/bin/env bash
# Restarts and upgrades of the installed package under a real booted
# systemd, while a client connects about once a millisecond:
#
#   packaging/restart-check.sh SOURCE_DIR DEB
#
# For Debian 12 and 13 in turn: a fresh minimal root (mmdebstrap) with the
# package of main 00b6768 installed (no socket unit; built here from
# SOURCE_DIR's history, or OLD_DEB) and connserver.service enabled, booted
# with systemd-nspawn -b in a network namespace of its own. DEB, built on
# this machine, goes into the Debian 12 root; the Debian 13 root builds its
# own package from a clone of SOURCE_DIR's HEAD (nocheck), so that its
# socket unit is the one for its systemd. Nothing here clears a unit's
# state (no reset-failed) before the last step: every start counts toward
# the start limit as it does for an administrator. With the load of
# packaging/restart_client.py running:
#   upgrade from the package without a socket unit: only the one switch
#              from the old server's own socket to the socket unit's may
#              refuse or reset clients (one unbroken run of them); counted;
#   restarts   50 times systemctl restart connserver back to back, then 50
#              times one a second: no client refused or reset, every client
#              the server closed logged once, both units active after;
#   upgrades   dpkg -i of the package again, then of a newer version (the
#              same package, its version raised): the same, the server
#              restarted and the socket not;
#   template   connserver@1 and connserver@2 enabled instead of
#              connserver.service: both serve, restarted one by one: the
#              same, each client logged once in one instance's journal;
#   no socket  connserver.socket masked, so the server opens port 3000
#              itself: 10 restarts, counted for comparison (a server that
#              closes its port refuses clients: not a failure here).
# Also: the live socket's options (SO_REUSEADDR, dual-stack, and TCP on
# Debian 12, Multipath TCP on Debian 13 where the kernel has it), a server
# killed with SIGKILL started again with no client to start it, a client
# starting a stopped server while the socket listens, stopping both closing
# the port, and, last, port 3000 taken for good by another process: the
# service fails by its start limit (on Debian 12 with the socket masked, on
# 13 with the socket unable to bind), under a drop-in RestartSec=0 that
# only shortens the wait; the time the unit's own RestartSec would take is
# reckoned from the runs measured and must stay under ten minutes and
# inside the start limit's window.
#
# Prints PASS/FAIL lines and the counts; exits 0 when all passed, 1 when
# one failed, 77 (with the reason) when nothing could be booted here: not
# root, no systemd-nspawn or mmdebstrap, or a container that does not boot.
# JOBS (default: every CPU) bounds the builds; RELEASES="12" (or "13")
# checks one release only. ROOTS=DIR takes the fresh
# roots from DIR/bookworm and DIR/trixie (copies), as made above, instead
# of making them. Every wait is bounded; the containers are stopped by
# their nspawn's pid.
set -euo pipefail

[[ $# -eq 2 ]] || { echo "usage: $0 SOURCE_DIR DEB" >&2; exit 2; }
SRC=$(cd "$1" && pwd)
DEB=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
HERE=$(cd "$(dirname "$0")" && pwd)
JOBS=${JOBS:-$(nproc)}
RELEASES=${RELEASES:-12 13}
# The package the upgrade without a socket unit starts from.
OLD_COMMIT=00b6768
OLD_DEB=${OLD_DEB:-}

skip() { echo "SKIP: $*"; exit 77; }
[[ $EUID -eq 0 ]] || skip "booting a container takes root"
for tool in systemd-nspawn mmdebstrap nsenter python3 git; do
  command -v "$tool" >/dev/null 2>&1 || skip "no $tool here"
done
[[ -f $DEB ]] || { echo "$0: no package $DEB" >&2; exit 2; }

WORK=$(mktemp -d "${TMPDIR:-/var/tmp}/connserver-restart.XXXXXX")
NSPAWN_PID=
stop_container() {
  local pid=$NSPAWN_PID i
  NSPAWN_PID=
  [[ -n $pid ]] || return 0
  # SIGTERM makes nspawn power the container off.
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 300; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
ROOT_PIDS=()
cleanup() {
  local pid
  for pid in "${LOAD_PID:-}" "${HOLDER_PID:-}"; do
    [[ -z $pid ]] || kill "$pid" 2>/dev/null || true
  done
  stop_container
  # mmdebstrap, stopped by timeout's TERM, unmounts what it mounted in a
  # root; nothing is removed before it has.
  for pid in "${ROOT_PIDS[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  # Never into a file system mounted below (a root's /proc, /sys, /dev).
  rm -rf --one-file-system "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

passed=0
failed=0
pass() { printf 'PASS: %s\n' "$1"; passed=$((passed + 1)); }
fail() { printf 'FAIL: %s\n' "$1"; failed=$((failed + 1)); }
info() { printf '      %s\n' "$@"; }
started=$(date +%s)

NSPAWN=(systemd-nspawn -q --register=no --keep-unit --private-network)

# --- roots -----------------------------------------------------------------

# Starts making a root in the background. $1: suite, $2: root; further
# arguments: more packages.
make_root() {
  local suite=$1 root=$2
  shift 2
  local include=systemd,systemd-sysv,libstdc++6,libgcc-s1
  for p; do include+=,$p; done
  if [[ -n ${ROOTS:-} ]]; then
    cp -a "$ROOTS/$suite" "$root" >"$root.log" 2>&1 &
    ROOT_PIDS+=($!)
    return
  fi
  timeout 900 mmdebstrap --quiet --variant=minbase --include="$include" "$suite" "$root" >"$root.log" 2>&1 &
  ROOT_PIDS+=($!)
}
echo "== fresh roots of Debian 12 and 13"
make_root bookworm "$WORK/bookworm"
make_root trixie "$WORK/trixie" build-essential cmake debhelper fakeroot
ok12=0 ok13=0
wait "${ROOT_PIDS[0]}" || ok12=$?
wait "${ROOT_PIDS[1]}" || ok13=$?
ROOT_PIDS=()
if [[ $ok12 -ne 0 || $ok13 -ne 0 ]]; then
  tail -n 5 "$WORK"/*.log
  skip "mmdebstrap could not make the roots (no Debian mirror?)"
fi
info "made in $(($(date +%s) - started)) s"

echo "== the package of $OLD_COMMIT (no socket unit), built here"
OLD_PID=
if [[ -z $OLD_DEB ]]; then
  git clone -q --no-hardlinks "$SRC" "$WORK/old/connserver"
  git -C "$WORK/old/connserver" checkout -q "$OLD_COMMIT"
  (cd "$WORK/old/connserver" &&
    timeout 1200 env DEB_BUILD_OPTIONS="nocheck parallel=$JOBS" dpkg-buildpackage -us -uc -b -Pnocheck) >"$WORK/build-old.log" 2>&1 &
  OLD_PID=$!
fi

echo "== the package for Debian 13, built in its root"
git clone -q --no-hardlinks "$SRC" "$WORK/trixie/var/tmp/src/connserver"
if ! timeout 1200 "${NSPAWN[@]}" -D "$WORK/trixie" --chdir=/var/tmp/src/connserver \
  env DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage -us -uc -b -Pnocheck -j"$JOBS" >"$WORK/build13.log" 2>&1; then
  tail -n 30 "$WORK/build13.log"
  fail "dpkg-buildpackage in the Debian 13 root"
  exit 1
fi
DEB13=$(ls "$WORK"/trixie/var/tmp/src/connserver_*.deb)
info "built $(basename "$DEB13") at $(($(date +%s) - started)) s"
if [[ -n $OLD_PID ]]; then
  if ! wait "$OLD_PID"; then
    tail -n 30 "$WORK/build-old.log"
    fail "dpkg-buildpackage of $OLD_COMMIT"
    exit 1
  fi
  OLD_DEB=$(ls "$WORK"/old/connserver_*.deb)
  info "built $(basename "$OLD_DEB") of $OLD_COMMIT at $(($(date +%s) - started)) s"
fi
[[ -f $OLD_DEB ]] || { echo "$0: no package $OLD_DEB" >&2; exit 2; }

# $1: a package, $2: where to write the same package with a higher version.
raise_version() {
  local dir=$WORK/raise.$$ version
  rm -rf "$dir"
  dpkg-deb -R "$1" "$dir"
  version=$(dpkg-deb --field "$1" Version)
  sed -i "s/^Version: .*/Version: $version+1/" "$dir/DEBIAN/control"
  dpkg-deb -b --root-owner-group "$dir" "$2" >/dev/null
  rm -rf "$dir"
}

# --- one booted root -------------------------------------------------------

LEADER=
# Runs a command inside the booted container.
inside() { nsenter -t "$LEADER" -m -u -i -n -p -- "$@"; }

# $1: root. Installs nothing; boots it and waits for connserver.service.
boot() {
  local root=$1 i child
  "${NSPAWN[@]}" -D "$root" -b --console=read-only >"$root.console" 2>&1 &
  NSPAWN_PID=$!
  LEADER=
  for ((i = 0; i < 300; i++)); do
    kill -0 "$NSPAWN_PID" 2>/dev/null || break
    for child in $(cat /proc/"$NSPAWN_PID"/task/*/children 2>/dev/null); do
      [[ $(cat /proc/"$child"/comm 2>/dev/null) == systemd ]] && LEADER=$child
    done
    [[ -n $LEADER ]] && inside systemctl is-active -q connserver.service 2>/dev/null && return 0
    sleep 0.2
  done
  # No systemd that answers: the machine cannot boot a container.
  if [[ -z $LEADER ]] || ! inside systemctl list-units >/dev/null 2>&1; then
    tail -n 20 "$root.console"
    stop_container
    skip "systemd-nspawn -b does not boot a container here"
  fi
  return 1
}

# The journal's cursor now, to read what comes after it.
cursor() { inside journalctl --show-cursor -n 0 -q | sed -n 's/^-- cursor: //p'; }

LOAD_STOP=$WORK/load.stop
# Starts the client in the container's network namespace.
start_load() {
  rm -f "$LOAD_STOP"
  nsenter -t "$LEADER" -n -- python3 "$HERE/restart_client.py" "$LOAD_STOP" "$WORK/clients" 300 >"$WORK/counts" &
  LOAD_PID=$!
  sleep 0.5
}
stop_load() {
  touch "$LOAD_STOP"
  wait "$LOAD_PID" || true
}

# $1: how many, $2: the pause after each (0: back to back), $3...: the
# units. Restarts them in turn, $1 times, and clears nothing: every start
# counts toward the units' start limit.
# In these containers the manager now and then fails to set up a start
# before the server runs (it cannot yet move the new process into the
# unit's control group: status 219/CGROUP on systemd 252, "unavailable
# resources" on 257); the restart job fails, and Restart= starts the
# server again. Such a job is written to $WORK/retried with the unit's
# Result= and ExecMainStatus= when the unit is active again within 5 s;
# run_under_load accepts only the manager's own failures there (Result
# resources, or a status of 200 and above: the server's are 0 and 1).
# Any other failed restart ends the run.
restarts() {
  local n=$1 pause=$2 i unit
  shift 2
  for ((i = 0; i < n; i++)); do
    for unit; do
      if ! inside systemctl restart "$unit" 2>>"$WORK/restart.err"; then
        echo "$unit $(inside systemctl show -p Result -p ExecMainStatus "$unit" | sort | tr '\n' ' ')" >>"$WORK/retried"
        await 5 active "$unit" || return 1
      fi
      [[ $pause == 0 ]] || sleep "$pause"
    done
  done
}

# The journal's lines after cursor $1. With no match: systemd 252's
# journalctl was seen to leave out an entry of connserver.service from
# "-u connserver.service --after-cursor" that the same query without -u
# returns (with the unit's fields). Only the server writes connection
# lines in these containers.
server_journal() {
  inside journalctl --after-cursor="$1" -o cat -q --no-pager
}

# The clients the server closed in order that have no line in the journal
# after cursor $1, waiting up to 10 s for journald to take the last lines;
# writes to $WORK/doubles how many of them have more than one.
unlogged() {
  local after=$1 i n=0
  grep '^closed ' "$WORK/clients" | cut -d' ' -f2 | LC_ALL=C sort >"$WORK/closed"
  for ((i = 0; i < 50; i++)); do
    server_journal "$after" | sed -n 's/^.* Got new connection from //p' | LC_ALL=C sort >"$WORK/logged"
    n=$(LC_ALL=C comm -23 "$WORK/closed" "$WORK/logged" | wc -l)
    [[ $n -eq 0 ]] && break
    sleep 0.2
  done
  # As many lines as clients closed for each address and port (a source
  # port comes back now and then among thousands of clients): comm pairs
  # repeated lines one to one, so what it leaves over is logged again.
  LC_ALL=C comm -13 "$WORK/closed" "$WORK/logged" | LC_ALL=C sort -u |
    LC_ALL=C comm -12 - <(LC_ALL=C sort -u "$WORK/closed") | wc -l >"$WORK/doubles"
  echo "$n"
}

# How many runs of clients not closed in order there are: 0 when every
# client was, 1 when those that were not came one after another (the
# client writes its lines in the order it connected).
failure_runs() {
  awk '$1 != "closed" && !in_run { runs++ } { in_run = $1 != "closed" } END { print runs + 0 }' "$WORK/clients"
}

# Whether the server's journal after cursor $1 has a line matching $2,
# waiting up to 5 s for journald to take it.
journal_has() {
  local i
  for ((i = 0; i < 25; i++)); do
    server_journal "$1" | grep -q "$2" && return 0
    sleep 0.2
  done
  return 1
}

count() { grep -o "$1=[0-9]*" "$WORK/counts" | cut -d= -f2; }

# $1: a name for the run, $2: "strict" when nothing may be refused or
# reset, "one-gap" when only one unbroken run of clients may be, "counted"
# when the counts are only shown; $3...: the command that restarts.
run_under_load() {
  local name=$1 strict=$2 after lost summary runs
  shift 2
  after=$(cursor)
  : >"$WORK/retried"
  : >"$WORK/restart.err"
  start_load
  local ok=0 t0=$SECONDS retried managers
  "$@" || ok=1
  local took=$((SECONDS - t0))
  sleep 0.5
  stop_load
  lost=$(unlogged "$after")
  DOUBLES=$(<"$WORK/doubles")
  runs=$(failure_runs)
  retried=$(wc -l <"$WORK/retried")
  # The manager's own: Result=resources, or exit-code with its status.
  managers=$(grep -c -E ' ExecMainStatus=(2[0-9][0-9]) Result=exit-code $| Result=resources $' "$WORK/retried" || true)
  summary="$(cat "$WORK/counts") closed-without-line=$lost logged-twice=$DOUBLES failure-runs=$runs in ${took} s"
  ((retried == 0)) || summary+=", $retried restart jobs failed in the manager and Restart= started the server"
  if ((retried > managers)); then
    ok=1
    info "failed restart jobs not the manager's own:" "$(grep -v -E ' ExecMainStatus=(2[0-9][0-9]) Result=exit-code $| Result=resources $' "$WORK/retried")"
  fi
  info "$name: $summary"
  RESULTS+=("$DISTRO $name: $summary")
  if [[ $ok -ne 0 ]]; then
    fail "$DISTRO $name: the restart itself failed"
    sed 's/^/      /' "$WORK/restart.err"
    server_journal "$after" | grep -v 'Got new connection' | tail -n 15 | sed 's/^/      /' || true
    return
  fi
  local served=0
  [[ $(count closed) -gt 0 && $lost -eq 0 && $DOUBLES -eq 0 && $(count data) -eq 0 && $(count error) -eq 0 &&
     $(count unfinished) -eq 0 ]] && served=1
  case $strict in
    strict)
      if [[ $served -eq 1 && $(count refused) -eq 0 && $(count reset) -eq 0 ]]; then
        pass "$DISTRO $name: none refused or reset, every client closed in order logged once"
      else
        fail "$DISTRO $name: $summary"
        LC_ALL=C comm -23 "$WORK/closed" "$WORK/logged" | head -n 5 | sed 's/^/      no line for /'
      fi ;;
    one-gap)
      if [[ $served -eq 1 && $runs -le 1 ]]; then
        pass "$DISTRO $name: only one unbroken run refused or reset ($(count refused) refused, $(count reset) reset), every client closed in order logged once"
      else
        fail "$DISTRO $name: $summary"
      fi ;;
  esac
}

# The options of the socket listening on port 3000 in process $1 (as the
# host numbers it): "reuseaddr=N protocol=N v6only=N".
socket_options() {
  python3 - "$1" <<'EOF'
import ctypes, os, socket, sys
pid = int(sys.argv[1])
libc = ctypes.CDLL(None, use_errno=True)
inodes = set()
for name in ("tcp6", "tcp"):
    with open("/proc/%d/net/%s" % (pid, name)) as f:
        next(f)
        for line in f:
            fields = line.split()
            if fields[1].endswith(":0BB8") and fields[3] == "0A":
                inodes.add(fields[9])
pidfd = os.pidfd_open(pid)
for fd in os.listdir("/proc/%d/fd" % pid):
    try:
        target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
    except OSError:
        continue
    if target.startswith("socket:[") and target[8:-1] in inodes:
        got = libc.syscall(438, pidfd, int(fd), 0)  # pidfd_getfd
        if got < 0:
            sys.exit("pidfd_getfd: " + os.strerror(ctypes.get_errno()))
        s = socket.socket(fileno=got)
        print("reuseaddr=%d protocol=%d v6only=%d" % (
            s.getsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR),
            s.getsockopt(socket.SOL_SOCKET, socket.SO_PROTOCOL),
            s.getsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY)))
        sys.exit(0)
sys.exit("no socket listening on port 3000 in process %d" % pid)
EOF
}

main_pid() { inside systemctl show -p MainPID --value "${1:-connserver.service}"; }
socket_since() { inside systemctl show -p ActiveEnterTimestampMonotonic --value connserver.socket; }
active() { [[ $(inside systemctl is-active "$@" | sort -u) == active ]]; }

# The unit file $1 as installed in root $2 (/lib on Debian 12, /usr/lib on 13).
unit_file() {
  local d
  for d in usr/lib lib; do
    [[ -f $2/$d/systemd/system/$1 ]] && { echo "$2/$d/systemd/system/$1"; return; }
  done
  echo "$2/lib/systemd/system/$1"
}

# What each release's socket unit must say about the protocol and what
# systemd must make of it: Debian 12's systemd 252 has no SocketProtocol=
# (plain TCP), Debian 13's 257 makes Multipath TCP where the kernel has it.
declare -A WANT_UNIT_PROTOCOL=([12]=none [13]=SocketProtocol=mptcp)
declare -A WANT_LIVE_PROTOCOL=([12]=6 [13]=262)

# Waits up to $1 s for command $2... to succeed.
await() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}
pid_changed() { local now; now=$(main_pid "$2"); [[ $now != "$1" && $now != 0 ]] && active "$2"; }

# Installs package $1 (a path inside the root), its output shown only when
# it fails.
dpkg_install() {
  inside dpkg -i "$1" >"$WORK/dpkg.log" 2>&1 || { cat "$WORK/dpkg.log"; return 1; }
}

# $1: the package file inside the root, $2...: the units whose server must
# have restarted onto it. Installs it under load, strict, and checks the
# servers restarted and the socket held.
upgrade() {
  local deb=$1 name=$2 unit before=() since i=0
  shift 2
  for unit; do before+=("$(main_pid "$unit")"); done
  since=$(socket_since)
  run_under_load "$name" strict dpkg_install "$deb"
  for unit; do
    if await 5 pid_changed "${before[i]}" "$unit" && [[ $(socket_since) == "$since" ]]; then
      pass "$DISTRO $name: $unit restarted (pid ${before[i]} -> $(main_pid "$unit")), the socket held"
    else
      fail "$DISTRO $name: $unit pid ${before[i]} -> $(main_pid "$unit"), socket active since $since -> $(socket_since)"
    fi
    i=$((i + 1))
  done
}

# The instances one by one, each restarted five times, then one stopped
# while the other serves, and started again.
template_cycle() {
  restarts 5 0.5 connserver@1.service connserver@2.service || return 1
  inside systemctl stop connserver@1.service || return 1
  sleep 1
  inside systemctl start connserver@1.service
}

# Settings the instances must share with connserver.service.
SANDBOX=(Type NotifyAccess Restart RestartUSec StartLimitBurst StartLimitIntervalUSec DynamicUser
  PrivateUsers NoNewPrivileges CapabilityBoundingSet AmbientCapabilities ProtectSystem ProtectHome
  PrivateTmp PrivateDevices ProtectProc ProtectKernelTunables ProtectKernelModules ProtectControlGroups
  RestrictNamespaces LockPersonality MemoryDenyWriteExecute RestrictAddressFamilies SystemCallFilter
  SystemCallArchitectures SystemCallErrorNumber UMask)

check_template() {
  local props want got after n1 n2
  inside systemctl disable -q --now connserver.service
  if ! inside systemctl enable -q --now connserver@1.service connserver@2.service ||
     ! active connserver@1.service connserver@2.service connserver.socket; then
    fail "$DISTRO template: systemctl enable --now connserver@1 connserver@2 does not leave both and the socket active"
    inside systemctl status --no-pager 'connserver@*' connserver.socket 2>&1 | head -n 30 | sed 's/^/      /' || true
    return
  fi
  pass "$DISTRO template: connserver@1 and connserver@2 ready (Type=notify) beside connserver.socket"
  props=$(printf -- '-p %s ' "${SANDBOX[@]}")
  # shellcheck disable=SC2086  # one word an option
  want=$(inside systemctl show $props connserver.service)
  # shellcheck disable=SC2086
  got=$(inside systemctl show $props connserver@1.service)
  if [[ $got == "$want" ]]; then
    pass "$DISTRO template: the instance's sandbox, readiness, restart and start limit are connserver.service's (${#SANDBOX[@]} settings)"
  else
    fail "$DISTRO template: instance settings differ:"
    diff <(echo "$want") <(echo "$got") | sed 's/^/      /' || true
  fi
  after=$(cursor)
  run_under_load "template, 2 instances restarted one by one 5 times, one stopped and started" strict template_cycle
  # Each instance served some of them, in its own journal.
  n1=$(inside journalctl --after-cursor="$after" -o cat -q _SYSTEMD_UNIT=connserver@1.service | grep -c 'Got new connection' || true)
  n2=$(inside journalctl --after-cursor="$after" -o cat -q _SYSTEMD_UNIT=connserver@2.service | grep -c 'Got new connection' || true)
  if [[ $n1 -gt 0 && $n2 -gt 0 ]] && [[ $(inside systemctl is-active connserver.service) != active ]]; then
    pass "$DISTRO template: both instances served ($n1 and $n2 lines), and the socket started no connserver.service"
  else
    fail "$DISTRO template: instance lines $n1 and $n2, connserver.service $(inside systemctl is-active connserver.service)"
  fi
  upgrade /var/tmp/connserver-newer2.deb "template, upgrade to a newer version" connserver@1.service connserver@2.service
  inside systemctl disable -q --now connserver@1.service connserver@2.service
  inside systemctl enable -q --now connserver.service
}

# A server killed with SIGKILL while no client comes: Restart= starts it
# again (the socket alone would wait for the next client).
check_killed() {
  local pid
  pid=$(main_pid)
  inside sh -c "kill -KILL $pid"
  if await 10 pid_changed "$pid" connserver.service; then
    pass "$DISTRO: a server killed with SIGKILL is started again with no client (pid $pid -> $(main_pid))"
  else
    fail "$DISTRO: after SIGKILL of pid $pid: connserver $(inside systemctl is-active connserver.service), pid $(main_pid)"
  fi
}

HOLDER_PID=
# Takes port 3000 (dual-stack) in the container's network namespace, as
# another server would: with SO_REUSEADDR, past the connections the
# server closed, which linger in TIME_WAIT.
take_port() {
  nsenter -t "$LEADER" -n -- python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
s.bind(("::", 3000))
s.listen()
print("taken", flush=True)
time.sleep(float(sys.argv[1]))' 900 >"$WORK/holder" 2>&1 &
  HOLDER_PID=$!
  await 10 grep -q taken "$WORK/holder"
}
free_port() {
  [[ -n $HOLDER_PID ]] || return 0
  kill "$HOLDER_PID" 2>/dev/null || true
  wait "$HOLDER_PID" 2>/dev/null || true
  HOLDER_PID=
}
# Whether connserver.service has failed by its start limit ($1 starts),
# as the journal after cursor $2 says: the manager's Result= keeps the
# failed run's exit-code then. Gives up, and says why, once the unit has
# been started again more often than the limit lets.
failed_by_limit() {
  local state
  state=$(inside systemctl show -p ActiveState -p SubState -p NRestarts connserver.service | sort | tr '\n' ' ')
  if [[ $state == "ActiveState=failed NRestarts="*" SubState=failed " ]] &&
     server_journal "$2" | grep -q '^connserver.service: Start request repeated too quickly\.$'; then
    return 0
  fi
  if [[ $state =~ NRestarts=([0-9]+) ]] && ((BASH_REMATCH[1] > $1 + 5)); then
    OVER_LIMIT="started again more often than its start limit of $1 allows ($state)"
    return 0
  fi
  return 1
}

# $1: how the socket is out of the way: "masked" or "unbindable".
check_taken_port() {
  local how=$1 restart_us burst interval_us t0 took n projected dropin after
  inside systemctl stop connserver.service connserver.socket
  restart_us=$(inside systemctl show -p RestartUSec --value connserver.service)
  burst=$(inside systemctl show -p StartLimitBurst --value connserver.service)
  interval_us=$(inside systemctl show -p StartLimitIntervalUSec --value connserver.service)
  take_port || { fail "$DISTRO taken port: could not take it: $(cat "$WORK/holder")"; return; }
  # Timing only: no pause between the failed runs, so that the start limit
  # is reached in a fraction of the time. Nothing else of the unit changes.
  dropin=/run/systemd/system/connserver.service.d
  inside mkdir -p "$dropin"
  inside sh -c "printf '[Service]\nRestartSec=0\n' >$dropin/zz-restart-check-timing.conf"
  inside systemctl daemon-reload
  if [[ $how == unbindable ]]; then
    ! inside systemctl start connserver.socket 2>/dev/null ||
      fail "$DISTRO taken port: connserver.socket started on a taken port"
  fi
  after=$(cursor)
  t0=$(date +%s%N)
  inside systemctl start --no-block connserver.service
  OVER_LIMIT=
  if await 420 failed_by_limit "$burst" "$after" && [[ -z $OVER_LIMIT ]]; then
    took=$((($(date +%s%N) - t0) / 1000000))
    n=$(inside systemctl show -p NRestarts --value connserver.service)
    # From a count of none (earlier starts in the window count too, and
    # made it shorter here): the start limit's whole burst of runs, each as
    # long as measured plus the unit's own RestartSec.
    projected=$(((burst * (took * 1000 / (n + 1) + $(usec "$restart_us"))) / 1000000))
    info "taken port ($how): failed by its start limit after $n restarts in $took ms ($((took / (n + 1))) ms a run); $burst runs with RestartSec=$restart_us: about $projected s"
    if ((projected < 600 && projected * 1000000 < $(usec "$interval_us"))); then
      pass "$DISTRO taken port, socket $how: the service ends failed by its start limit ($n restarts, $burst starts allowed), in about $projected s with the unit's timing"
    else
      fail "$DISTRO taken port, socket $how: with the unit's timing it would take $projected s (limit 600 s, window $interval_us)"
    fi
  else
    fail "$DISTRO taken port, socket $how: ${OVER_LIMIT:-still $(inside systemctl show -p ActiveState -p SubState -p NRestarts connserver.service | tr '\n' ' ') after 420 s}"
  fi
  inside rm -f "$dropin/zz-restart-check-timing.conf"
  inside systemctl daemon-reload
  free_port
}

# A systemd time span ("200ms", "10min", "1min 30s", "0") in microseconds.
usec() {
  python3 -c '
import re, sys
units = {"us": 1, "ms": 1000, "s": 10**6, "min": 60 * 10**6, "h": 3600 * 10**6}
print(sum(int(n) * units[u] for n, u in re.findall(r"(\d+)\s*(us|ms|min|s|h)", sys.argv[1])))' "$1"
}

RESULTS=()
# $1: suite, $2: Debian release number, $3: the package.
check_release() {
  local suite=$1 release=$2 DISTRO="Debian $2" deb=$3 root=$WORK/$1 got want t0 after socket
  t0=$(date +%s)
  echo
  echo "== $DISTRO: the package of $OLD_COMMIT installed, booted; then $(basename "$deb")"
  cp "$OLD_DEB" "$root/var/tmp/connserver-old.deb"
  cp "$deb" "$root/var/tmp/connserver.deb"
  raise_version "$deb" "$root/var/tmp/connserver-newer.deb"
  raise_version "$root/var/tmp/connserver-newer.deb" "$root/var/tmp/connserver-newer2.deb"
  "${NSPAWN[@]}" -D "$root" dpkg -i /var/tmp/connserver-old.deb >"$root.install" 2>&1 ||
    { cat "$root.install"; fail "$DISTRO: dpkg -i of the $OLD_COMMIT package"; return; }
  systemctl --root="$root" enable connserver.service >/dev/null 2>&1
  if ! boot "$root"; then
    fail "$DISTRO: connserver.service ($OLD_COMMIT) is not active after boot"
    inside systemctl status --no-pager connserver.service | sed 's/^/      /' || true
    stop_container
    return
  fi
  info "booted, connserver ($OLD_COMMIT) active, after $(($(date +%s) - t0)) s"

  # From the server's own socket to the socket unit's: one switch.
  run_under_load "upgrade from $OLD_COMMIT (no socket unit)" one-gap dpkg_install /var/tmp/connserver.deb
  if active connserver.service connserver.socket; then
    pass "$DISTRO upgrade from $OLD_COMMIT: connserver.service and connserver.socket active"
  else
    fail "$DISTRO upgrade from $OLD_COMMIT: connserver $(inside systemctl is-active connserver.service), socket $(inside systemctl is-active connserver.socket)"
  fi

  # The protocol, by release, not by what the unit happens to say.
  socket=$(unit_file connserver.socket "$root")
  got=$(grep -E '^SocketProtocol=' "$socket" || echo none)
  want=${WANT_UNIT_PROTOCOL[$release]}
  if [[ $got == "$want" ]]; then
    pass "$DISTRO: the socket unit's protocol: $got"
  else
    fail "$DISTRO: the socket unit's protocol: $got, expected $want"
  fi
  want=${WANT_LIVE_PROTOCOL[$release]}
  if [[ $want == 262 && $(cat /proc/sys/net/mptcp/enabled 2>/dev/null) != 1 ]]; then
    info "this kernel has no Multipath TCP: the live socket is expected plain"
    want=6
  fi
  got=$(socket_options "$LEADER" 2>&1 || true)
  if [[ $got == "reuseaddr=1 protocol=$want v6only=0" ]]; then
    pass "$DISTRO: systemd's socket: $got"
  else
    fail "$DISTRO: systemd's socket: $got, expected reuseaddr=1 protocol=$want v6only=0"
  fi

  run_under_load "socket, 50 restarts back to back" strict restarts 50 0 connserver.service
  run_under_load "socket, 50 restarts one a second" strict restarts 50 1 connserver.service
  if active connserver.service connserver.socket; then
    pass "$DISTRO: connserver.service and connserver.socket active after the restarts"
  else
    fail "$DISTRO: after the restarts: connserver $(inside systemctl is-active connserver.service), socket $(inside systemctl is-active connserver.socket)"
  fi

  upgrade /var/tmp/connserver.deb "upgrade to the same version (dpkg -i again)" connserver.service
  upgrade /var/tmp/connserver-newer.deb "upgrade to a newer version" connserver.service
  check_killed
  check_template

  # A stopped server with the socket still listening: the next client
  # starts it again, and is served by it.
  inside systemctl stop connserver.service
  after=$(cursor)
  got=$(nsenter -t "$LEADER" -n -- python3 -c '
import socket
with socket.create_connection(("127.0.0.1", 3000), timeout=10) as c:
    print(c.getsockname()[1], "closed" if c.recv(1) == b"" else "data")' 2>&1 || true)
  if [[ $got =~ ^([0-9]+)\ closed$ ]] && inside systemctl is-active -q connserver.service &&
     journal_has "$after" "Got new connection from 127.0.0.1:${BASH_REMATCH[1]}\$"; then
    pass "$DISTRO: after systemctl stop connserver, a client starts the server again and is served"
  else
    fail "$DISTRO: a client after systemctl stop connserver: $got, connserver $(inside systemctl is-active connserver.service)"
  fi
  # Stopping both closes the port.
  inside systemctl stop connserver.socket connserver.service
  got=$(nsenter -t "$LEADER" -n -- python3 -c '
import socket
try:
    socket.create_connection(("127.0.0.1", 3000), timeout=10).close()
    print("connected")
except ConnectionRefusedError:
    print("refused")' 2>&1 || true)
  if [[ $got == refused ]]; then
    pass "$DISTRO: systemctl stop connserver.socket connserver.service closes the port"
  else
    fail "$DISTRO: after stopping both units a client got: $got"
  fi

  # The same load without the socket unit: the server's own port.
  inside systemctl mask -q connserver.socket
  inside systemctl start connserver.service
  if [[ $(inside systemctl is-active connserver.socket) != active ]] && inside systemctl is-active -q connserver.service; then
    run_under_load "no socket unit, 10 restarts" counted restarts 10 0.3 connserver.service
  else
    fail "$DISTRO: with connserver.socket masked the server does not start by itself"
  fi

  # Port 3000 taken for good: Debian 12 with the socket masked, 13 with
  # the socket unable to bind it.
  if [[ $release == 12 ]]; then
    check_taken_port masked
    inside systemctl unmask -q connserver.socket
  else
    inside systemctl unmask -q connserver.socket
    check_taken_port unbindable
  fi
  stop_container
  info "$DISTRO done in $(($(date +%s) - t0)) s"
}

for release in $RELEASES; do
  case $release in
    12) check_release bookworm 12 "$DEB" ;;
    13) check_release trixie 13 "$DEB13" ;;
  esac
done

echo
printf '%s\n' "${RESULTS[@]}"
echo "restart check: $passed passed, $failed failed, in $(($(date +%s) - started)) s"
[[ $failed -eq 0 ]]

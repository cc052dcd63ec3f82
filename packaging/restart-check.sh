#!/usr/bin/env bash
# Restarts and upgrades of the installed package under a real booted
# systemd, while a client connects about once a millisecond:
#
#   packaging/restart-check.sh SOURCE_DIR DEB
#
# For Debian 12 and 13 in turn: a fresh minimal root (mmdebstrap) with the
# package installed and connserver.service enabled, booted with
# systemd-nspawn -b in a network namespace of its own. DEB, built on this
# machine, goes into the Debian 12 root; the Debian 13 root builds its own
# package from a clone of SOURCE_DIR's HEAD (nocheck), so that its socket
# unit is the one for its systemd. In each booted root, with the load of
# packaging/restart_client.py running:
#   socket     10 times systemctl restart connserver: no client refused or
#              reset, and every client the server closed has its line in
#              the journal;
#   upgrade    dpkg -i of the package again: the same, the server restarted
#              and the socket not;
#   no socket  connserver.socket masked, so the server opens port 3000
#              itself: 10 restarts again, counted for comparison (a server
#              that closes its port refuses clients: not a failure here).
# Also checks the live socket's options (SO_REUSEADDR, dual-stack, TCP or
# Multipath TCP as the unit says), that a client starts a stopped server
# again while the socket listens, and that stopping both closes the port.
#
# Prints PASS/FAIL lines and the counts; exits 0 when all passed, 1 when
# one failed, 77 (with the reason) when nothing could be booted here: not
# root, no systemd-nspawn or mmdebstrap, or a container that does not boot.
# JOBS (default: every CPU) bounds the Debian 13 build.
# Every wait is bounded; the containers are stopped by their nspawn's pid.
set -euo pipefail

[[ $# -eq 2 ]] || { echo "usage: $0 SOURCE_DIR DEB" >&2; exit 2; }
SRC=$(cd "$1" && pwd)
DEB=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
HERE=$(cd "$(dirname "$0")" && pwd)
RESTARTS=${RESTARTS:-10}
JOBS=${JOBS:-$(nproc)}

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
  nsenter -t "$LEADER" -n -- python3 "$HERE/restart_client.py" "$LOAD_STOP" "$WORK/clients" 120 >"$WORK/counts" &
  LOAD_PID=$!
  sleep 0.5
}
stop_load() {
  touch "$LOAD_STOP"
  wait "$LOAD_PID" || true
}

restarts() {
  local i
  for ((i = 0; i < RESTARTS; i++)); do
    # The unit's start limit (5 in 5 minutes) counts these starts too.
    inside systemctl reset-failed connserver.service connserver.socket 2>/dev/null || true
    inside systemctl restart connserver.service || return 1
    sleep 0.3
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
# after cursor $1, waiting up to 10 s for journald to take the last lines.
unlogged() {
  local after=$1 i n=0
  grep '^closed ' "$WORK/clients" | cut -d' ' -f2 | LC_ALL=C sort >"$WORK/closed"
  for ((i = 0; i < 50; i++)); do
    server_journal "$after" | sed -n 's/^.* Got new connection from //p' | LC_ALL=C sort >"$WORK/logged"
    n=$(LC_ALL=C comm -23 "$WORK/closed" "$WORK/logged" | wc -l)
    [[ $n -eq 0 ]] && break
    sleep 0.2
  done
  echo "$n"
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
# reset, $3...: the command that restarts.
run_under_load() {
  local name=$1 strict=$2 after lost summary
  shift 2
  after=$(cursor)
  start_load
  local ok=0
  "$@" || ok=1
  sleep 0.5
  stop_load
  lost=$(unlogged "$after")
  summary="$(cat "$WORK/counts") closed-without-line=$lost"
  info "$name: $summary"
  RESULTS+=("$DISTRO $name: $summary")
  if [[ $ok -ne 0 ]]; then
    fail "$DISTRO $name: the restart itself failed"
    return
  fi
  if [[ $strict == strict ]]; then
    if [[ $(count refused) -eq 0 && $(count reset) -eq 0 && $(count error) -eq 0 && $(count unfinished) -eq 0 &&
          $(count closed) -gt 0 && $lost -eq 0 ]]; then
      pass "$DISTRO $name: none refused or reset, every client closed in order logged"
    else
      fail "$DISTRO $name: $summary"
      LC_ALL=C comm -23 "$WORK/closed" "$WORK/logged" | head -n 5 | sed 's/^/      no line for /'
    fi
  fi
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

main_pid() { inside systemctl show -p MainPID --value connserver.service; }
socket_since() { inside systemctl show -p ActiveEnterTimestampMonotonic --value connserver.socket; }

RESULTS=()
# $1: suite, $2: Debian release number, $3: the package.
check_release() {
  local suite=$1 DISTRO="Debian $2" deb=$3 root=$WORK/$1 want_protocol got pid_before since_before t0 after
  t0=$(date +%s)
  echo
  echo "== $DISTRO: $(basename "$deb") installed, booted"
  cp "$deb" "$root/var/tmp/connserver.deb"
  "${NSPAWN[@]}" -D "$root" dpkg -i /var/tmp/connserver.deb >"$root.install" 2>&1 ||
    { cat "$root.install"; fail "$DISTRO: dpkg -i"; return; }
  systemctl --root="$root" enable connserver.service >/dev/null 2>&1
  if ! boot "$root"; then
    fail "$DISTRO: connserver.service is not active after boot"
    inside systemctl status --no-pager connserver.service connserver.socket | sed 's/^/      /' || true
    stop_container
    return
  fi
  info "booted, connserver active, after $(($(date +%s) - t0)) s"
  if inside systemctl is-active -q connserver.socket; then
    pass "$DISTRO: the enabled service starts at boot with connserver.socket"
  else
    fail "$DISTRO: connserver.socket is not active after boot"
  fi

  # What systemd made: Multipath TCP where the unit asks for it and the
  # kernel has it, else TCP; dual-stack; SO_REUSEADDR on.
  want_protocol=6
  if grep -q '^SocketProtocol=mptcp' "$root/lib/systemd/system/connserver.socket" 2>/dev/null ||
     grep -q '^SocketProtocol=mptcp' "$root/usr/lib/systemd/system/connserver.socket" 2>/dev/null; then
    [[ $(cat /proc/sys/net/mptcp/enabled 2>/dev/null) == 1 ]] && want_protocol=262
  fi
  got=$(socket_options "$LEADER" 2>&1 || true)
  if [[ $got == "reuseaddr=1 protocol=$want_protocol v6only=0" ]]; then
    pass "$DISTRO: systemd's socket: $got"
  else
    fail "$DISTRO: systemd's socket: $got, expected reuseaddr=1 protocol=$want_protocol v6only=0"
  fi

  run_under_load "socket, $RESTARTS restarts" strict restarts
  [[ $(inside systemctl is-active connserver.socket) == active ]] ||
    fail "$DISTRO: connserver.socket not active after the restarts"

  pid_before=$(main_pid)
  since_before=$(socket_since)
  run_under_load "upgrade (dpkg -i again)" strict inside dpkg -i /var/tmp/connserver.deb
  if [[ $(main_pid) != "$pid_before" && $(main_pid) != 0 && $(socket_since) == "$since_before" ]]; then
    pass "$DISTRO upgrade: the server restarted (pid $pid_before -> $(main_pid)), the socket held"
  else
    fail "$DISTRO upgrade: main pid $pid_before -> $(main_pid), socket active since $since_before -> $(socket_since)"
  fi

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
  inside systemctl reset-failed connserver.service connserver.socket 2>/dev/null || true
  inside systemctl start connserver.service
  if [[ $(inside systemctl is-active connserver.socket) != active ]] && inside systemctl is-active -q connserver.service; then
    run_under_load "no socket unit, $RESTARTS restarts" counted restarts
  else
    fail "$DISTRO: with connserver.socket masked the server does not start by itself"
  fi
  inside systemctl unmask -q connserver.socket
  stop_container
  info "$DISTRO done in $(($(date +%s) - t0)) s"
}

check_release bookworm 12 "$DEB"
check_release trixie 13 "$DEB13"

echo
printf '%s\n' "${RESULTS[@]}"
echo "restart check: $passed passed, $failed failed, in $(($(date +%s) - started)) s"
[[ $failed -eq 0 ]]

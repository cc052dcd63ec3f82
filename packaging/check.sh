#!/usr/bin/env bash
# shellcheck disable=SC2317  # the check functions run through check(), which shellcheck cannot follow
# Checks the installation and the Debian package of connserver.
#
#   packaging/check.sh SOURCE_DIR BUILD_DIR
#
# Configures a Release build of SOURCE_DIR in BUILD_DIR (tests off), builds
# it, then checks:
#   (a) cmake --install into a staging folder gives exactly the binary, the
#       manual page and the systemd unit;
#   (b) the manual page renders without any warning (man-db and mandoc);
#   (c) systemd-analyze verify accepts the unit;
#   (d) cpack builds the .deb, with its metadata, shared library dependencies,
#       maintainer scripts and the three files;
#   (e) the packaged binary, unpacked with dpkg -x, serves end to end in a
#       private network namespace: creation line, IPv4 and IPv6 clients
#       logged and closed, SIGTERM ends it with status 0.
# Prints PASS or FAIL for each check and a closing "N passed, N failed"
# line; exits non-zero when any check failed.
#
# Runs as root (apt-get for missing tools, unshare for the namespace). The
# server only ever runs inside its own network namespace, so it never takes
# the host's port 3000; clients use loopback only. Every wait is bounded.
set -euo pipefail

usage() {
  echo "usage: $0 SOURCE_DIR BUILD_DIR" >&2
  exit 2
}
[[ $# -eq 2 ]] || usage
[[ -f $1/CMakeLists.txt ]] || { echo "$0: $1 has no CMakeLists.txt" >&2; exit 2; }

SRC=$(cd "$1" && pwd)
mkdir -p "$2"
BUILD=$(cd "$2" && pwd)
PKGDIR=$SRC/packaging

export LC_ALL=C.UTF-8
export MANWIDTH=80

WORK=$(mktemp -d "${TMPDIR:-/tmp}/connserver-check.XXXXXX")
SERVER_PIDFILE=$WORK/e2e/server.pid

# Kills the server this script started, if it is still there.
kill_server() {
  local pid
  if [[ -s $SERVER_PIDFILE ]]; then
    pid=$(<"$SERVER_PIDFILE")
    if [[ $pid =~ ^[0-9]+$ ]] && kill -0 "$pid" 2>/dev/null; then
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
}
cleanup() {
  kill_server
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

passed=0
failed=0
pass() { printf 'PASS: %s\n' "$1"; passed=$((passed + 1)); }
fail() { printf 'FAIL: %s\n' "$1"; failed=$((failed + 1)); }
info() {
  local text
  for text; do sed 's/^/      /' <<<"$text"; done
}
step() { printf '\n== %s\n' "$1"; }
# Runs a check function; its own messages say why it failed.
# Returns the check's own status.
check() {
  local name=$1
  shift
  if "$@"; then
    pass "$name"
  else
    fail "$name"
    return 1
  fi
}
finish() {
  echo
  echo "packaging: $passed passed, $failed failed"
  if [[ $failed -ne 0 ]]; then exit 1; fi
  exit 0
}
# Indents a block of text under a PASS/FAIL line.
block() { sed 's/^/        | /'; }

# --- tools -----------------------------------------------------------------

step "tools"
declare -A tool_pkg=(
  [cmake]=cmake [c++]=g++ [gzip]=gzip [file]=file [readelf]=binutils
  [dpkg-deb]=dpkg [dpkg-shlibdeps]=dpkg-dev [man]=man-db [mandoc]=mandoc
  [systemd-analyze]=systemd [unshare]=util-linux [ip]=iproute2
  [python3]=python3 [timeout]=coreutils [zcmp]=gzip
)
missing=()
for tool in "${!tool_pkg[@]}"; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("${tool_pkg[$tool]}")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  mapfile -t missing < <(printf '%s\n' "${missing[@]}" | sort -u)
  echo "installing: ${missing[*]}"
  [[ $EUID -eq 0 ]] || { echo "$0: must run as root to install ${missing[*]}" >&2; exit 2; }
  export DEBIAN_FRONTEND=noninteractive
  timeout 600 apt-get update -qq
  timeout 1200 apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
for tool in "${!tool_pkg[@]}"; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$0: $tool is still missing" >&2; exit 2; }
done
echo "all tools present"

# --- build -----------------------------------------------------------------

step "configure and build (Release, tests off) in $BUILD"
timeout 600 cmake -S "$SRC" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DCONNSERVER_TESTS=OFF >"$WORK/configure.log" 2>&1 ||
  { cat "$WORK/configure.log"; fail "configure"; finish; }
timeout 1800 cmake --build "$BUILD" --parallel "$(nproc)" >"$WORK/build.log" 2>&1 ||
  { tail -n 50 "$WORK/build.log"; fail "build"; finish; }
pass "configure and build"
if [[ ! -f $BUILD/CPackConfig.cmake ]]; then
  fail "packaging/ is part of the build (add add_subdirectory(packaging) to $SRC/CMakeLists.txt)"
  finish
fi
# The version CPack packages: project(VERSION) of the top-level project.
VERSION=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$BUILD/CPackConfig.cmake")
ARCH=$(dpkg --print-architecture)
info "version $VERSION, architecture $ARCH"

# --- (a) install tree ------------------------------------------------------

STAGE=$WORK/stage
PREFIX=/usr

check_install() {
  local got want
  rm -rf "$STAGE"
  DESTDIR=$STAGE timeout 300 cmake --install "$BUILD" --prefix "$PREFIX" >"$WORK/install.log" 2>&1 ||
    { cat "$WORK/install.log"; return 1; }
  got=$(cd "$STAGE" && find . -mindepth 1 ! -type d -printf '%P %m\n' | LC_ALL=C sort)
  want=$(printf '%s\n' \
    "${PREFIX#/}/bin/connserver 755" \
    "${PREFIX#/}/lib/systemd/system/connserver.service 644" \
    "${PREFIX#/}/share/man/man1/connserver.1.gz 644")
  info "installed under DESTDIR (path, mode):"
  block <<<"$got"
  if [[ $got != "$want" ]]; then
    info "expected exactly:"
    block <<<"$want"
    return 1
  fi
  file -b "$STAGE$PREFIX/bin/connserver" | grep -q '^ELF .* executable' ||
    { info "bin/connserver is not an ELF executable"; return 1; }
  zcmp "$STAGE$PREFIX/share/man/man1/connserver.1.gz" "$PKGDIR/connserver.1" ||
    { info "the installed manual page differs from packaging/connserver.1"; return 1; }
  local exec
  exec=$(grep '^ExecStart=' "$STAGE$PREFIX/lib/systemd/system/connserver.service")
  info "unit: $exec"
  [[ $exec == "ExecStart=$PREFIX/bin/connserver" ]] ||
    { info "ExecStart= does not name $PREFIX/bin/connserver"; return 1; }
}
step "(a) cmake --install into a staging folder"
check "(a) install tree is exactly bin/connserver, share/man/man1/connserver.1.gz, lib/systemd/system/connserver.service" check_install || true

# --- (b) manual page -------------------------------------------------------

check_man() {
  local page=$PKGDIR/connserver.1 out ok=0
  out=$( { man --warnings -E UTF-8 -l "$page" >/dev/null; } 2>&1 ) || { info "man exited non-zero"; ok=1; }
  [[ -z $out ]] || { info "man --warnings:" "$out"; ok=1; }
  out=$(mandoc -T lint -W all "$page" 2>&1) || { info "mandoc exited non-zero"; ok=1; }
  [[ -z $out ]] || { info "mandoc -T lint:" "$out"; ok=1; }
  # The installed, compressed page must render cleanly too.
  out=$( { man --warnings -E UTF-8 -l "$STAGE$PREFIX/share/man/man1/connserver.1.gz" >/dev/null; } 2>&1 ) || ok=1
  [[ -z $out ]] || { info "man --warnings (installed page):" "$out"; ok=1; }
  grep -q "^\.TH CONNSERVER 1 [0-9-]* \"connserver $VERSION\"" "$page" ||
    { info ".TH line does not name connserver $VERSION:" "$(grep '^\.TH' "$page")"; ok=1; }
  [[ $ok -eq 0 ]] && info "man --warnings: no output; mandoc -T lint -W all: no output; .TH names $VERSION"
  return "$ok"
}
step "(b) manual page lint"
check "(b) connserver.1 renders without warnings (man-db, mandoc)" check_man || true

# --- (c) systemd unit ------------------------------------------------------

check_unit() {
  local dir=$WORK/verify out score
  [[ -f $STAGE$PREFIX/lib/systemd/system/connserver.service ]] || { info "no staged unit"; return 1; }
  mkdir -p "$dir"
  # Verify the installed unit as it is, except that ExecStart= points at the
  # staged binary (verify checks that it exists and is executable), and with
  # the staged manual page on MANPATH for Documentation=man:connserver(1).
  sed "s|^ExecStart=$PREFIX/bin/connserver|ExecStart=$STAGE$PREFIX/bin/connserver|" \
    "$STAGE$PREFIX/lib/systemd/system/connserver.service" >"$dir/connserver.service"
  out=$(MANPATH=$STAGE$PREFIX/share/man SYSTEMD_LOG_COLOR=0 timeout 120 \
    systemd-analyze verify "$dir/connserver.service" 2>&1) || { info "systemd-analyze verify failed:" "$out"; return 1; }
  [[ -z $out ]] || { info "systemd-analyze verify warned:" "$out"; return 1; }
  info "systemd-analyze verify: no output, exit status 0"
  # For information: systemd's own rating of the sandbox.
  score=$(timeout 120 systemd-analyze security --offline=yes --no-pager "$dir/connserver.service" 2>/dev/null |
    grep -o 'Overall exposure level for connserver.service: .*' || true)
  [[ -z $score ]] || info "systemd-analyze security: $score"
}
step "(c) systemd unit"
check "(c) systemd-analyze verify accepts connserver.service" check_unit || true

# --- (d) Debian package ----------------------------------------------------

DEB=$BUILD/connserver_${VERSION}_${ARCH}.deb

check_deb_build() {
  rm -f "$BUILD"/connserver_*.deb
  (cd "$BUILD" && timeout 600 cpack -G DEB --config "$BUILD/CPackConfig.cmake") >"$WORK/cpack.log" 2>&1 ||
    { cat "$WORK/cpack.log"; return 1; }
  [[ -f $DEB ]] || { info "no $DEB; cpack said:"; cat "$WORK/cpack.log"; return 1; }
  info "built $(basename "$DEB") ($(stat -c %s "$DEB") bytes)"
}

field() { dpkg-deb --field "$DEB" "$1"; }

check_deb_info() {
  local ok=0 name want got needed dep names
  dpkg-deb --info "$DEB" | block
  for name in Package Version Architecture Maintainer Section Priority; do
    case $name in
      Package) want=connserver ;;
      Version) want=$VERSION ;;
      Architecture) want=$ARCH ;;
      Maintainer) want="connserver maintainers <maintainers@users.noreply.c-seed-64f62065.example>" ;;
      Section) want=net ;;
      Priority) want=optional ;;
    esac
    got=$(field "$name")
    [[ $got == "$want" ]] || { info "$name: '$got', expected '$want'"; ok=1; }
  done
  # Short description plus a long one.
  got=$(field Description)
  [[ $(head -n 1 <<<"$got") =~ ^[A-Za-z] ]] || { info "no short description"; ok=1; }
  [[ $(wc -l <<<"$got") -ge 3 ]] || { info "no long description"; ok=1; }
  # Depends comes from dpkg-shlibdeps: one package for each shared library
  # the binary links against.
  got=$(field Depends)
  info "Depends: $got"
  needed=$(readelf -d "$STAGE$PREFIX/bin/connserver" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  info "binary needs: $(tr '\n' ' ' <<<"$needed")"
  # The package names in Depends, one a line, without versions.
  names=$(tr ',|' '\n\n' <<<"$got" | sed 's/([^)]*)//; s/^ *//; s/ *$//')
  for dep in libc6 \
    $(grep -q '^libstdc++\.so\.' <<<"$needed" && echo libstdc++6) \
    $(grep -q '^libgcc_s\.so\.' <<<"$needed" && echo libgcc-s1); do
    grep -qxF "$dep" <<<"$names" || { info "Depends lacks $dep"; ok=1; }
  done
  grep -Eq 'libc6 \(>= [0-9]' <<<"$got" || { info "Depends has no versioned libc6 (shlibdeps did not run?)"; ok=1; }
  for name in postinst prerm postrm; do
    dpkg-deb --info "$DEB" "$name" >/dev/null 2>&1 || { info "no $name maintainer script"; ok=1; }
  done
  return "$ok"
}

check_deb_contents() {
  local got want
  dpkg-deb --contents "$DEB" | block
  got=$(dpkg-deb --fsys-tarfile "$DEB" | tar -tvf - | awk '$1 !~ /^d/ { print $1, $NF }' | LC_ALL=C sort)
  want=$(printf '%s\n' \
    "-rw-r--r-- ./usr/lib/systemd/system/connserver.service" \
    "-rw-r--r-- ./usr/share/man/man1/connserver.1.gz" \
    "-rwxr-xr-x ./usr/bin/connserver" | LC_ALL=C sort)
  if [[ $got != "$want" ]]; then
    info "files in the package:"
    block <<<"$got"
    info "expected:"
    block <<<"$want"
    return 1
  fi
  got=$(dpkg-deb --fsys-tarfile "$DEB" | tar -tvf - | awk '$1 ~ /^d/ && $1 != "drwxr-xr-x" { print }')
  [[ -z $got ]] || { info "directories not 0755:" "$got"; return 1; }
}

step "(d) Debian package"
deb_ok=0
check "(d) cpack -G DEB builds $(basename "$DEB")" check_deb_build || true
if [[ -f $DEB ]]; then
  check "(d) dpkg-deb --info: metadata, shlibdeps Depends, maintainer scripts" check_deb_info || true
  check "(d) dpkg-deb --contents: the three files, and only them" check_deb_contents || true
  if command -v lintian >/dev/null 2>&1; then
    info "lintian (for information):"
    timeout 300 lintian --tag-display-limit 0 "$DEB" 2>&1 | block || true
  fi
else
  deb_ok=1
fi

# --- (e) packaged binary, end to end ---------------------------------------

E2E=$WORK/e2e

# The client: connects (retrying refusals for at most 10 s: the creation line
# comes before the port is open), prints its own port, and expects the
# server to close the connection without sending anything.
write_client() {
  cat >"$E2E/client.py" <<'EOF'
import socket
import sys
import time

host = sys.argv[1]
family = socket.AF_INET6 if ":" in host else socket.AF_INET
deadline = time.monotonic() + 10
for attempt in range(400):
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(5)
    try:
        s.connect((host, 3000))
        break
    except ConnectionRefusedError:
        s.close()
        if time.monotonic() > deadline:
            sys.exit("connect %s:3000: refused for 10 s" % host)
        time.sleep(0.05)
else:
    sys.exit("connect %s:3000: refused %d times" % (host, attempt + 1))
port = s.getsockname()[1]
try:
    data = s.recv(1)
except socket.timeout:
    sys.exit("no end of stream within 5 s")
except ConnectionResetError:
    sys.exit("connection reset instead of an orderly end of stream")
if data:
    sys.exit("server sent data: %r" % data)
s.close()
print(port)
EOF
}

# Runs inside "unshare --net": starts the server, runs the clients, stops
# the server with SIGTERM. Records everything in $E2E for the checks below.
write_namespace_script() {
  cat >"$E2E/in-netns.sh" <<'EOF'
set -u
bin=$1 dir=$2
ip link set lo up || exit 1
"$bin" >"$dir/stdout" 2>"$dir/stderr" </dev/null &
pid=$!
echo "$pid" >"$dir/server.pid"
trap 'kill -KILL "$pid" 2>/dev/null; wait "$pid" 2>/dev/null' EXIT

for ((i = 0; i < 100; i++)); do   # the creation line: at most 10 s
  [[ -s $dir/stdout ]] && break
  sleep 0.1
done
python3 "$dir/client.py" 127.0.0.1 >"$dir/client4.port" 2>"$dir/client4.err"
echo $? >"$dir/client4.status"
python3 "$dir/client.py" ::1 >"$dir/client6.port" 2>"$dir/client6.err"
echo $? >"$dir/client6.status"
if [[ -r /proc/sys/net/mptcp/enabled ]] && command -v ss >/dev/null; then
  ss -HlnM 'sport = :3000' 2>/dev/null >"$dir/mptcp.ss"
fi
for ((i = 0; i < 50; i++)); do    # both connections logged: at most 5 s
  [[ $(grep -c 'Got new connection from' "$dir/stderr") -ge 2 ]] && break
  sleep 0.1
done

kill -TERM "$pid"
for ((i = 0; i < 100; i++)); do   # exit after SIGTERM: at most 10 s
  state=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | cut -c1)
  [[ -z $state || $state == Z ]] && break
  sleep 0.1
done
if [[ -n $state && $state != Z ]]; then
  echo "still running 10 s after SIGTERM" >"$dir/server.status"
  exit 0   # the EXIT trap kills and reaps it
fi
wait "$pid"
echo $? >"$dir/server.status"
trap - EXIT
EOF
}

ts='[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}'

check_e2e_run() {
  local root=$WORK/root
  rm -rf "$root" "$E2E"
  mkdir -p "$root" "$E2E"
  dpkg -x "$DEB" "$root" || return 1
  [[ -x $root/usr/bin/connserver ]] || { info "no usr/bin/connserver in the package"; return 1; }
  write_client
  write_namespace_script
  if ! timeout -s KILL 60 unshare --net bash "$E2E/in-netns.sh" "$root/usr/bin/connserver" "$E2E"; then
    kill_server
    info "the namespace run failed or timed out"
    return 1
  fi
  info "server pid $(cat "$E2E/server.pid" 2>/dev/null), in its own network namespace"
  info "server stdout:"
  block <"$E2E/stdout"
  info "server stderr:"
  block <"$E2E/stderr"
  if [[ -s $E2E/mptcp.ss ]]; then
    info "listening socket is Multipath TCP (ss -M lists it)"
  else
    info "listening socket is not listed by ss -M (plain TCP fallback, or ss lacks -M)"
  fi
}

check_e2e_stdout() {
  printf 'Server created on address: localhost:3000\n' >"$E2E/stdout.want"
  cmp -s "$E2E/stdout" "$E2E/stdout.want" ||
    { info "stdout is not exactly the creation line:" "$(od -c "$E2E/stdout" | head -n 5)"; return 1; }
}

# $1: 4 or 6, $2: the host as logged
check_e2e_client() {
  local v=$1 host=$2 port
  [[ $(cat "$E2E/client$v.status" 2>/dev/null) == 0 ]] ||
    { info "client: $(cat "$E2E/client$v.err" 2>/dev/null)"; return 1; }
  port=$(<"$E2E/client$v.port")
  info "client port $port saw the connection closed without data"
  grep -Eqx "$ts Got new connection from $host:$port" "$E2E/stderr" ||
    { info "no line '<date> <time> Got new connection from $host:$port' on stderr"; return 1; }
}

check_e2e_shutdown() {
  local status lines
  status=$(cat "$E2E/server.status" 2>/dev/null || echo "unknown")
  [[ $status == 0 ]] || { info "exit status after SIGTERM: $status"; return 1; }
  tail -n 1 "$E2E/stderr" | grep -Eqx "$ts Gracefully shutting down the server" ||
    { info "last stderr line is not '<date> <time> Gracefully shutting down the server'"; return 1; }
  lines=$(wc -l <"$E2E/stderr")
  [[ $lines -eq 3 ]] || { info "stderr has $lines lines, expected 3 (two connections, shutdown)"; return 1; }
  info "exit status 0 after SIGTERM"
}

step "(e) packaged binary end to end, in a private network namespace"
if [[ $deb_ok -eq 0 ]]; then
  if check "(e) unpack with dpkg -x and run the server, clients on 127.0.0.1 and ::1" check_e2e_run; then
    check "(e) stdout is exactly 'Server created on address: localhost:3000'" check_e2e_stdout || true
    check "(e) IPv4 client 127.0.0.1 logged with its port and closed" check_e2e_client 4 '127\.0\.0\.1' || true
    check "(e) IPv6 client ::1 logged as [::1]:PORT and closed" check_e2e_client 6 '\[::1\]' || true
    check "(e) SIGTERM: 'Gracefully shutting down the server', exit status 0" check_e2e_shutdown || true
  fi
else
  fail "(e) skipped: no package"
fi

finish

#!/usr/bin/env bash
# shellcheck disable=SC2317  # the check functions run through check(), which shellcheck cannot follow
# Checks the installation and the Debian package of connserver.
#
#   packaging/check.sh SOURCE_DIR BUILD_DIR
#
# SOURCE_DIR is a git checkout of connserver; the package is built from a
# fresh clone of its committed HEAD (uncommitted changes are not in it).
# BUILD_DIR takes a Release build for the install check. Checks:
#   (a) cmake --install into a staging folder gives exactly the binary, the
#       manual page and the systemd units;
#   (b) the manual page renders without any warning (man-db and mandoc);
#   (c) hardening-check passes on the binary that "make build" builds;
#   (d) dpkg-buildpackage -us -uc -b in a fresh clone builds the package and
#       its debug-symbol package, running the test suite, with the hardening
#       flags of dpkg-buildflags on each compile line once and no -Werror;
#       with DEB_BUILD_OPTIONS=nocheck it builds the same files without the
#       tests;
#   (e) lintian --pedantic reports no error and no warning;
#   (f) hardening-check passes on the packaged binary;
#   (g) the package's metadata, its shared library dependencies and its
#       maintainer scripts, which are debhelper's;
#   (h) the package holds exactly its seven files, the right ones, and the
#       debug-symbol package the binary's debug file;
#   (i) systemd-analyze verify accepts the packaged and the installed units
#       (an instance of the template too), and socket-unit.sh writes the
#       protocol each systemd version can make (a table of versions);
#   (j) the packaged binary, unpacked with dpkg -x, serves end to end in a
#       private network namespace under a NOTIFY_SOCKET of this script's:
#       READY=1 once the port takes connections, IPv4 and IPv6 clients
#       logged and closed, STOPPING=1 and exit status 0 after SIGTERM;
#   (k) under a booted systemd in fresh Debian 12 and 13 containers, with a
#       client connecting every millisecond: an upgrade from the package
#       without a socket unit, 50 restarts back to back and 50 one a second,
#       upgrades to the same and a newer version, and the template's
#       instances restarted one by one refuse and reset no client and lose
#       no line; a killed server is started again; a port taken for good
#       fails the units (packaging/restart-check.sh; skipped where no
#       container boots).
# Prints PASS or FAIL for each check and a closing "N passed, N failed"
# line; exits non-zero when any check failed.
#
# JOBS (default: every CPU) bounds the parallel builds.
# Runs as root (apt-get for missing tools, unshare for the namespace). The
# server only ever runs inside its own network namespace, so it never takes
# the host's port 3000; clients use loopback only. Every wait is bounded.
set -euo pipefail

usage() {
  echo "usage: $0 SOURCE_DIR BUILD_DIR" >&2
  exit 2
}
[[ $# -eq 2 ]] || usage
[[ -f $1/CMakeLists.txt && -f $1/debian/control ]] || { echo "$0: $1 is no connserver source tree" >&2; exit 2; }

SRC=$(cd "$1" && pwd)
mkdir -p "$2"
BUILD=$(cd "$2" && pwd)
PKGDIR=$SRC/packaging
JOBS=${JOBS:-$(nproc)}

export LC_ALL=C.UTF-8
export MANWIDTH=80

WORK=$(mktemp -d "${TMPDIR:-/tmp}/connserver-check.XXXXXX")
E2E=$WORK/e2e
SERVER_PIDFILE=$E2E/server.pid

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
skipped() { printf 'SKIP: %s\n' "$1"; }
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
  [cmake]=cmake [c++]=g++ [make]=make [gzip]=gzip [file]=file [readelf]=binutils
  [git]=git [dpkg-deb]=dpkg [dpkg-buildpackage]=dpkg-dev [dh]=debhelper
  [fakeroot]=fakeroot [lintian]=lintian [hardening-check]=devscripts
  [man]=man-db [mandoc]=mandoc [systemd-analyze]=systemd [unshare]=util-linux
  [ip]=iproute2 [python3]=python3 [timeout]=coreutils [zcmp]=gzip
  [mmdebstrap]=mmdebstrap [systemd-nspawn]=systemd-container [nsenter]=util-linux
)
# The package's build dependencies, for dpkg-buildpackage's own check.
build_deps=(debhelper cmake libgtest-dev)
missing=()
for tool in "${!tool_pkg[@]}"; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("${tool_pkg[$tool]}")
done
for p in "${build_deps[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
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

VERSION=$(cd "$SRC" && dpkg-parsechangelog -S Version)
ARCH=$(dpkg --print-architecture)
info "package version $VERSION (debian/changelog), architecture $ARCH"
cmake_version=$(sed -n 's/^project(connserver VERSION \([0-9.]*\) .*/\1/p' "$SRC/CMakeLists.txt")
if [[ $cmake_version == "$VERSION" ]]; then
  pass "debian/changelog and project(VERSION) agree on $VERSION"
else
  fail "debian/changelog says $VERSION, project(VERSION) says $cmake_version"
fi

# hardening-check's "Control flow integrity" wants the IBT and SHSTK
# properties in the program's ELF notes. The linker keeps them only when
# every object has them, and Debian 12's C runtime start files (crt1.o,
# crti.o) do not, so no program linked on Debian 12 has them, /bin/ls
# included, whatever -fcf-protection says. That one test is skipped.
HARDENING_CHECK=(hardening-check --nocfprotection)

# --- build -----------------------------------------------------------------

step "configure and build (Release, tests off) in $BUILD"
timeout 600 cmake -S "$SRC" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DCONNSERVER_TESTS=OFF >"$WORK/configure.log" 2>&1 ||
  { cat "$WORK/configure.log"; fail "configure"; finish; }
timeout 1800 cmake --build "$BUILD" --parallel "$JOBS" >"$WORK/build.log" 2>&1 ||
  { tail -n 50 "$WORK/build.log"; fail "build"; finish; }
pass "configure and build"

# --- (a) install tree ------------------------------------------------------

STAGE=$WORK/stage
PREFIX=/usr

check_install() {
  local got want exec
  rm -rf "$STAGE"
  DESTDIR=$STAGE timeout 300 cmake --install "$BUILD" --prefix "$PREFIX" >"$WORK/install.log" 2>&1 ||
    { cat "$WORK/install.log"; return 1; }
  got=$(cd "$STAGE" && find . -mindepth 1 ! -type d -printf '%P %m\n' | LC_ALL=C sort)
  want=$(printf '%s\n' \
    "${PREFIX#/}/bin/connserver 755" \
    "${PREFIX#/}/lib/systemd/system/connserver.service 644" \
    "${PREFIX#/}/lib/systemd/system/connserver.socket 644" \
    "${PREFIX#/}/lib/systemd/system/connserver@.service 644" \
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
  exec=$(grep '^ExecStart=' "$STAGE$PREFIX/lib/systemd/system/connserver.service")
  info "unit: $exec"
  [[ $exec == "ExecStart=$PREFIX/bin/connserver" ]] ||
    { info "ExecStart= does not name $PREFIX/bin/connserver"; return 1; }
}
step "(a) cmake --install into a staging folder"
check "(a) install tree is exactly bin/connserver, share/man/man1/connserver.1.gz, lib/systemd/system/connserver{.service,.socket,@.service}" check_install || true

# --- (b) manual page -------------------------------------------------------

check_man() {
  local page=$PKGDIR/connserver.1 out ok=0
  out=$( { man --warnings -E UTF-8 -l "$page" >/dev/null; } 2>&1 ) || { info "man exited non-zero"; ok=1; }
  [[ -z $out ]] || { info "man --warnings:" "$out"; ok=1; }
  out=$(mandoc -T lint -W all "$page" 2>&1) || { info "mandoc exited non-zero"; ok=1; }
  [[ -z $out ]] || { info "mandoc -T lint:" "$out"; ok=1; }
  grep -q "^\.TH CONNSERVER 1 [0-9-]* \"connserver $VERSION\"" "$page" ||
    { info ".TH line does not name connserver $VERSION:" "$(grep '^\.TH' "$page")"; ok=1; }
  [[ $ok -eq 0 ]] && info "man --warnings: no output; mandoc -T lint -W all: no output; .TH names $VERSION"
  return "$ok"
}
step "(b) manual page lint"
check "(b) connserver.1 renders without warnings (man-db, mandoc)" check_man || true

# --- (c) the source build's hardening --------------------------------------

# $1: the binary; $2: a name for it.
check_hardening() {
  local out
  out=$("${HARDENING_CHECK[@]}" "$1" 2>&1) && { block <<<"$out"; return 0; }
  block <<<"$out"
  return 1
}
check_make_build() {
  timeout 1800 make -C "$SRC" build JOBS="$JOBS" >"$WORK/make-build.log" 2>&1 ||
    { tail -n 50 "$WORK/make-build.log"; return 1; }
  check_hardening "$SRC/build/release/bin/connserver"
}
step "(c) make build: hardening-check"
check "(c) hardening-check passes on build/release/bin/connserver (make build)" check_make_build || true

# --- (d) dpkg-buildpackage from a fresh clone ------------------------------

# $1: a directory of its own; the clone goes into $1/connserver, and
# dpkg-buildpackage writes the packages beside it, into $1.
# Further arguments: environment assignments for the build.
build_package() {
  local dir=$1
  shift
  mkdir -p "$dir"
  git clone -q --no-hardlinks "$SRC" "$dir/connserver" || return 1
  (cd "$dir/connserver" && env "$@" timeout 1800 dpkg-buildpackage -us -uc -b -j"$JOBS") >"$dir/build.log" 2>&1
}

PKG=$WORK/package
DEB=$PKG/connserver_${VERSION}_${ARCH}.deb
DBGSYM=$PKG/connserver-dbgsym_${VERSION}_${ARCH}.deb

check_package_build() {
  if [[ -n $(git -C "$SRC" status --porcelain --untracked-files=no) ]]; then
    info "note: $SRC has uncommitted changes; the clone builds its HEAD without them"
  fi
  info "building $(git -C "$SRC" rev-parse --short HEAD) in $PKG/connserver"
  if ! build_package "$PKG"; then
    tail -n 60 "$PKG/build.log" | block
    return 1
  fi
  local f ok=0
  for f in "$DEB" "$DBGSYM"; do
    [[ -f $f ]] || { info "no $(basename "$f")"; ok=1; continue; }
    info "built $(basename "$f") ($(stat -c %s "$f") bytes)"
  done
  # dh_auto_test ran the suite and it passed.
  grep -q '^   dh_auto_test' "$PKG/build.log" || { info "dh_auto_test did not run"; ok=1; }
  f=$(grep -E '^[0-9]+% tests passed, 0 tests failed out of [0-9]+' "$PKG/build.log" || true)
  [[ -n $f ]] || { info "no passing ctest summary in the build log"; ok=1; }
  info "dh_auto_test: $f"
  return "$ok"
}

# The compile line of main.cpp in the verbose build log: each hardening
# flag exactly once (dpkg-buildflags' and the project's defaults do not
# repeat each other), no -U_FORTIFY_SOURCE, no -Werror (a distribution
# rebuild must not fail on a new warning), CMAKE_BUILD_TYPE=None.
check_package_flags() {
  local line flag n ok=0
  line=$(grep -m 1 -E ' -c [^ ]*/main\.cpp$' "$PKG/build.log" || true)
  [[ -n $line ]] || { info "no compile line for main.cpp in the build log"; return 1; }
  for flag in -fstack-protector-strong -D_FORTIFY_SOURCE=2 -fstack-clash-protection -fcf-protection -O2; do
    n=$(tr ' ' '\n' <<<"$line" | grep -cxF -- "$flag" || true)
    [[ $n -eq 1 ]] || { info "$flag appears $n times"; ok=1; }
  done
  for flag in -U_FORTIFY_SOURCE -Werror -O3; do
    n=$(tr ' ' '\n' <<<"$line" | grep -cxF -- "$flag" || true)
    [[ $n -eq 0 ]] || { info "$flag appears $n times"; ok=1; }
  done
  grep -q -- '-DCMAKE_BUILD_TYPE=None' "$PKG/build.log" || { info "not configured with CMAKE_BUILD_TYPE=None"; ok=1; }
  line=$(grep -m 1 -E ' -o [^ ]*bin/connserver ' "$PKG/build.log" || true)
  for flag in -Wl,-z,relro -Wl,-z,now -pie; do
    n=$(tr ' ' '\n' <<<"$line" | grep -cxF -- "$flag" || true)
    [[ $n -eq 1 ]] || { info "link: $flag appears $n times"; ok=1; }
  done
  [[ $ok -eq 0 ]] && info "each of -fstack-protector-strong -D_FORTIFY_SOURCE=2 -fstack-clash-protection -fcf-protection -O2 once; no -Werror; link: -pie -z relro -z now once"
  return "$ok"
}

NOCHECK=$WORK/nocheck
check_package_nocheck() {
  local ok=0 want got
  build_package "$NOCHECK" DEB_BUILD_OPTIONS=nocheck || { tail -n 60 "$NOCHECK/build.log" | block; return 1; }
  grep -q -- '-DCONNSERVER_TESTS=OFF' "$NOCHECK/build.log" || { info "tests were configured in"; ok=1; }
  ! grep -qE '^[0-9]+% tests passed' "$NOCHECK/build.log" || { info "the tests ran"; ok=1; }
  want=$(dpkg-deb -c "$DEB" | awk '{ print $1, $6 }')
  got=$(dpkg-deb -c "$NOCHECK/connserver_${VERSION}_${ARCH}.deb" | awk '{ print $1, $6 }')
  [[ $got == "$want" ]] || { info "the nocheck package holds other files:" "$got"; ok=1; }
  return "$ok"
}

step "(d) dpkg-buildpackage -us -uc -b from a fresh clone"
deb_ok=1
if check "(d) dpkg-buildpackage builds $(basename "$DEB") and $(basename "$DBGSYM"), the test suite passing" check_package_build; then
  deb_ok=0
  check "(d) compile and link lines: dpkg-buildflags hardening once each, no -Werror" check_package_flags || true
  check "(d) DEB_BUILD_OPTIONS=nocheck: built without the tests, same files" check_package_nocheck || true
fi
if [[ $deb_ok -ne 0 ]]; then
  fail "(e)-(j) skipped: no package"
  finish
fi

ROOT=$WORK/root
rm -rf "$ROOT"
mkdir -p "$ROOT"
dpkg -x "$DEB" "$ROOT"

# --- (e) lintian -----------------------------------------------------------

check_lintian() {
  local out bad
  # As root lintian says so on standard error; that is all it writes there.
  out=$(timeout 600 lintian --pedantic --display-info --show-overrides --tag-display-limit 0 \
    "$DEB" "$DBGSYM" 2>"$WORK/lintian.err") || true
  if [[ -z $out ]]; then info "lintian --pedantic: no tags"; else block <<<"$out"; fi
  grep -v 'running with root privileges is not recommended' "$WORK/lintian.err" | block || true
  bad=$(grep -E '^[EW]: ' <<<"$out" || true)
  [[ -z $bad ]] || { info "errors or warnings:" "$bad"; return 1; }
  # An override that no longer matches means a tag changed under it.
  bad=$(grep -E 'unused-override|mismatched-override' <<<"$out" || true)
  [[ -z $bad ]] || { info "stale overrides in debian/connserver.lintian-overrides:" "$bad"; return 1; }
}
step "(e) lintian --pedantic"
check "(e) lintian --pedantic: no error, no warning" check_lintian || true

# --- (f) the packaged binary's hardening -----------------------------------

step "(f) packaged binary: hardening-check"
check "(f) hardening-check passes on the packaged /usr/bin/connserver" check_hardening "$ROOT/usr/bin/connserver" || true

# --- (g) metadata and maintainer scripts -----------------------------------

field() { dpkg-deb --field "$DEB" "$1"; }

check_deb_info() {
  local ok=0 name want got needed names script
  dpkg-deb --info "$DEB" | block
  for name in Package Version Architecture Maintainer Section Priority Homepage; do
    case $name in
      Package) want=connserver ;;
      Version) want=$VERSION ;;
      Architecture) want=$ARCH ;;
      Maintainer) want="connserver maintainers <maintainers@users.noreply.c-seed-64f62065.example>" ;;
      Section) want=net ;;
      Priority) want=optional ;;
      Homepage) want=https://c-seed-64f62065.example/connserver/connserver ;;
    esac
    got=$(field "$name")
    [[ $got == "$want" ]] || { info "$name: '$got', expected '$want'"; ok=1; }
  done
  got=$(field Description)
  [[ $(wc -l <<<"$got") -ge 3 ]] || { info "no long description"; ok=1; }
  # Depends comes from dpkg-shlibdeps: one package for each shared library
  # the binary links against, and nothing else.
  got=$(field Depends)
  needed=$(readelf -d "$ROOT/usr/bin/connserver" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  info "Depends: $got" "binary needs: $(tr '\n' ' ' <<<"$needed")"
  names=$(tr ',|' '\n' <<<"$got" | sed 's/([^)]*)//; s/^ *//; s/ *$//' | LC_ALL=C sort)
  want=$( { echo libc6
            grep -q '^libstdc++\.so\.' <<<"$needed" && echo libstdc++6
            grep -q '^libgcc_s\.so\.' <<<"$needed" && echo libgcc-s1; } | LC_ALL=C sort)
  [[ $names == "$want" ]] || { info "Depends names $(tr '\n' ' ' <<<"$names"), expected $(tr '\n' ' ' <<<"$want")"; ok=1; }
  grep -Eq 'libc6 \(>= [0-9]' <<<"$got" || { info "Depends has no versioned libc6 (shlibdeps did not run?)"; ok=1; }
  # Maintainer scripts: debhelper's, for the unit, and only those.
  for script in preinst postinst prerm postrm; do
    got=$(dpkg-deb --info "$DEB" "$script" 2>/dev/null || true)
    case $script in
      preinst) [[ -z $got ]] || { info "unexpected preinst"; ok=1; }; continue ;;
    esac
    [[ -n $got ]] || { info "no $script"; ok=1; continue; }
    grep -q '^# Automatically added by dh_installsystemd/' <<<"$got" ||
      { info "$script is not dh_installsystemd's"; ok=1; }
    [[ $(grep -v -e '^#' -e '^$' -e '^set -e$' <<<"$got" | grep -c "connserver.service") -ge 1 ]] ||
      { info "$script does not handle connserver.service"; ok=1; }
  done
  # Not enabled on installation (--no-enable): no "enable" outside the
  # was-enabled branch, which only renews an administrator's choice.
  got=$(dpkg-deb --info "$DEB" postinst)
  grep -q "was-enabled 'connserver.service'" <<<"$got" || { info "postinst lacks the was-enabled test"; ok=1; }
  grep -q "was-enabled 'connserver.socket'" <<<"$got" || { info "postinst lacks the socket's was-enabled test"; ok=1; }
  [[ $(grep -c "deb-systemd-helper enable" <<<"$got") -eq 2 ]] ||
    { info "postinst enables a unit other than when it was enabled before"; ok=1; }
  # An upgrade restarts the server and leaves the socket alone, which
  # holds the port meanwhile; only removal stops the socket.
  grep -q "deb-systemd-invoke \$_dh_action 'connserver.service'" <<<"$got" ||
    { info "postinst does not restart the server on upgrade"; ok=1; }
  ! grep -Eq "(restart|[$]_dh_action) 'connserver.socket'" <<<"$got" ||
    { info "postinst restarts the socket on upgrade, closing the port"; ok=1; }
  got=$(dpkg-deb --info "$DEB" prerm)
  grep -q "deb-systemd-invoke stop 'connserver.service'" <<<"$got" ||
    { info "prerm does not stop the server on removal"; ok=1; }
  grep -q "deb-systemd-invoke stop 'connserver.socket'" <<<"$got" ||
    { info "prerm does not stop the socket on removal"; ok=1; }
  [[ $(grep -c 'deb-systemd-invoke stop' <<<"$got") -eq $(grep -c '"$1" = remove' <<<"$got") ]] ||
    { info "prerm stops a unit other than on removal"; ok=1; }
  # debhelper leaves the template's instances alone: the package's own
  # part stops each on removal and restarts each running one on upgrade.
  grep -q "deb-systemd-invoke stop 'connserver@\\*.service'" <<<"$got" ||
    { info "prerm does not stop the instances of connserver@.service"; ok=1; }
  got=$(dpkg-deb --info "$DEB" postinst)
  grep -q "deb-systemd-invoke try-restart 'connserver@\\*.service'" <<<"$got" ||
    { info "postinst does not restart the running instances of connserver@.service"; ok=1; }
  return "$ok"
}
step "(g) metadata and maintainer scripts"
check "(g) dpkg-deb --info: metadata, shlibdeps Depends, debhelper's maintainer scripts" check_deb_info || true

# --- (h) contents ----------------------------------------------------------

check_deb_contents() {
  local got want unit
  dpkg-deb --contents "$DEB" | block
  got=$(dpkg-deb --fsys-tarfile "$DEB" | tar -tvf - | awk '$1 !~ /^d/ { print $1, $NF }' | LC_ALL=C sort)
  want=$(printf '%s\n' \
    "-rw-r--r-- ./lib/systemd/system/connserver.service" \
    "-rw-r--r-- ./lib/systemd/system/connserver.socket" \
    "-rw-r--r-- ./lib/systemd/system/connserver@.service" \
    "-rw-r--r-- ./usr/share/doc/connserver/changelog.gz" \
    "-rw-r--r-- ./usr/share/doc/connserver/copyright" \
    "-rw-r--r-- ./usr/share/lintian/overrides/connserver" \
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
  mkdir -p "$WORK/units"
  sh "$PKGDIR/service-units.sh" "$PKGDIR/connserver.service.in" /usr/bin "$WORK/units"
  for unit in connserver.service connserver@.service; do
    cmp -s "$ROOT/lib/systemd/system/$unit" "$WORK/units/$unit" ||
      { info "the packaged $unit is not packaging/connserver.service.in for /usr/bin"; return 1; }
  done
  # The template differs from the service only in its description and its
  # socket, named: everything the service promises holds for each instance.
  unit=$(diff "$WORK/units/connserver.service" "$WORK/units/connserver@.service" | grep '^[<>] [^#]' || true)
  [[ $unit == $'< Description=connserver TCP connection server on port 3000\n> Description=connserver TCP connection server on port 3000, instance %i\n> Sockets=connserver.socket' ]] ||
    { info "connserver@.service differs from connserver.service in more than its description and Sockets=:" "$unit"; return 1; }
  # Built here, so for this machine's systemd.
  sh "$PKGDIR/socket-unit.sh" "$PKGDIR/connserver.socket.in" "$WORK/connserver.socket"
  cmp -s "$ROOT/lib/systemd/system/connserver.socket" "$WORK/connserver.socket" ||
    { info "the packaged socket unit is not packaging/connserver.socket.in for systemd $(systemctl --version | head -n 1)"; return 1; }
  info "socket unit: $(grep -E '^(ListenStream|BindIPv6Only|Backlog|ReuseAddress|SocketProtocol)=' "$WORK/connserver.socket" | tr '\n' ' ')"
  zcmp "$ROOT/usr/share/man/man1/connserver.1.gz" "$PKGDIR/connserver.1" ||
    { info "the packaged manual page differs from packaging/connserver.1"; return 1; }
  cmp -s "$ROOT/usr/share/doc/connserver/copyright" "$SRC/debian/copyright" ||
    { info "the packaged copyright file differs from debian/copyright"; return 1; }
  cmp -s "$ROOT/usr/share/lintian/overrides/connserver" "$SRC/debian/connserver.lintian-overrides" ||
    { info "the packaged lintian overrides differ from debian/connserver.lintian-overrides"; return 1; }
  info "binary: $(file -b "$ROOT/usr/bin/connserver")"
  file -b "$ROOT/usr/bin/connserver" | grep -q ', stripped$' || { info "the packaged binary is not stripped"; return 1; }
}

check_dbgsym_contents() {
  local id got want
  dpkg-deb --contents "$DBGSYM" | block
  id=$(readelf -n "$ROOT/usr/bin/connserver" | sed -n 's/^ *Build ID: *\([0-9a-f]*\)$/\1/p')
  [[ -n $id ]] || { info "the packaged binary has no build id"; return 1; }
  got=$(dpkg-deb --fsys-tarfile "$DBGSYM" | tar -tvf - | awk '$1 !~ /^d/ { print substr($1, 1, 1), $6 }' | LC_ALL=C sort)
  want=$(printf '%s\n' "- ./usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" \
    "l ./usr/share/doc/connserver-dbgsym" | LC_ALL=C sort)
  [[ $got == "$want" ]] || { info "expected:" "$want"; return 1; }
  [[ $(dpkg-deb --field "$DBGSYM" Depends) == "connserver (= $VERSION)" ]] ||
    { info "Depends: $(dpkg-deb --field "$DBGSYM" Depends)"; return 1; }
  info "debug file for build id $id"
}
step "(h) contents"
check "(h) the package holds exactly the binary, the three units, the manual page, copyright, changelog and lintian overrides" check_deb_contents || true
check "(h) the debug-symbol package holds the binary's debug file" check_dbgsym_contents || true

# --- (i) systemd units -----------------------------------------------------

# $1: the unit, $2: the root it was installed under, $3: its prefix there.
verify_unit() {
  local unit=$1 root=$2 prefix=$3 dir out
  dir=$(mktemp -d "$WORK/verify.XXXXXX")
  # Verify the unit as it is, except that ExecStart= points at the binary
  # under the root (verify checks that it exists and is executable), and
  # with the manual page there on MANPATH for Documentation=man:connserver(1).
  sed "s|^ExecStart=$prefix/bin/connserver|ExecStart=$root$prefix/bin/connserver|" "$unit" >"$dir/connserver.service"
  # The socket unit beside it, which the service pulls in and which names
  # the service it starts.
  cp "$(dirname "$unit")/connserver.socket" "$dir/connserver.socket"
  # The template as its instance 1 would load it.
  sed "s|^ExecStart=$prefix/bin/connserver|ExecStart=$root$prefix/bin/connserver|" \
    "$(dirname "$unit")/connserver@.service" >"$dir/connserver@1.service"
  out=$(MANPATH=$root$prefix/share/man SYSTEMD_LOG_COLOR=0 timeout 120 \
    systemd-analyze verify "$dir/connserver.service" "$dir/connserver@1.service" "$dir/connserver.socket" 2>&1) ||
    { info "systemd-analyze verify failed:" "$out"; return 1; }
  [[ -z $out ]] || { info "systemd-analyze verify warned:" "$out"; return 1; }
  info "systemd-analyze verify: no output, exit status 0"
  out=$(timeout 120 systemd-analyze security --offline=yes --no-pager "$dir/connserver.service" 2>/dev/null |
    grep -o 'Overall exposure level for connserver.service: .*' || true)
  [[ -n $out ]] && info "systemd-analyze security: $out"
  return 0
}
step "(i) systemd units"
check "(i) systemd-analyze verify accepts the packaged units" \
  verify_unit "$ROOT/lib/systemd/system/connserver.service" "$ROOT" /usr || true
if [[ -f $STAGE$PREFIX/lib/systemd/system/connserver.service ]]; then
  check "(i) systemd-analyze verify accepts the units cmake --install wrote" \
    verify_unit "$STAGE$PREFIX/lib/systemd/system/connserver.service" "$STAGE" "$PREFIX" || true
fi

# The protocol line socket-unit.sh writes for each systemd version: plain
# TCP before 257, whose socket units have no SocketProtocol= (Debian 12
# has 252), Multipath TCP from 257 on (Debian 13), release candidates and
# backports by their major version.
check_socket_protocols() {
  local version want got ok=0
  while read -r version want; do
    sh "$PKGDIR/socket-unit.sh" "$PKGDIR/connserver.socket.in" "$WORK/socket.$$" "$version"
    got=$(grep -E '^SocketProtocol=' "$WORK/socket.$$" || echo tcp)
    [[ $got == "$want" ]] || { info "systemd $version: $got, expected $want"; ok=1; }
    ! grep -q '@' "$WORK/socket.$$" || { info "systemd $version: a placeholder is left"; ok=1; }
  done <<'EOF_TABLE'
247.3-7+deb11u6 tcp
252.38-1~deb12u1 tcp
254.5-1~bpo12+3 tcp
256.7-3 tcp
256 tcp
257~rc3-1 SocketProtocol=mptcp
257 SocketProtocol=mptcp
257.9-1~deb13u1 SocketProtocol=mptcp
258.1-1 SocketProtocol=mptcp
1000 SocketProtocol=mptcp
EOF_TABLE
  rm -f "$WORK/socket.$$"
  return "$ok"
}
check "(i) socket-unit.sh: plain TCP for systemd before 257, Multipath TCP from 257 on" check_socket_protocols || true

# --- (j) packaged binary, end to end ---------------------------------------

# Runs inside "unshare --net": brings up loopback, binds an abstract
# datagram socket as a service manager would (SO_PASSCRED, so the sender's
# pid can be checked), starts the server with NOTIFY_SOCKET naming it, and
# records what happens in the directory given.
write_e2e() {
  cat >"$E2E/e2e.py" <<'EOF'
import os
import signal
import socket
import struct
import subprocess
import sys
import time

binary, out = sys.argv[1], sys.argv[2]


def record(name, text):
    with open(os.path.join(out, name), "w") as f:
        f.write(text)


subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
notify.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
name = "connserver-check-%d" % os.getpid()
notify.bind("\0" + name)
notify.settimeout(10)


def datagram():
    try:
        data, anc, _, _ = notify.recvmsg(512, socket.CMSG_SPACE(12))
    except socket.timeout:
        return None, None
    pid = None
    for level, kind, cred in anc:
        if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
            pid = struct.unpack("iII", cred[:12])[0]
    return data.decode(errors="replace"), pid


env = dict(os.environ, NOTIFY_SOCKET="@" + name)
with open(os.path.join(out, "stdout"), "wb") as so, open(os.path.join(out, "stderr"), "wb") as se:
    server = subprocess.Popen([binary], stdin=subprocess.DEVNULL, stdout=so, stderr=se, env=env)
record("server.pid", str(server.pid))
try:
    ready, pid = datagram()
    record("ready", "%s %s" % (ready, pid == server.pid))
    if ready != "READY=1":
        sys.exit("no READY=1 within 10 s")
    # Ready means the port takes connections now: no retry.
    for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        tag = "4" if family == socket.AF_INET else "6"
        with socket.socket(family, socket.SOCK_STREAM) as c:
            c.settimeout(5)
            try:
                c.connect((host, 3000))
                record("client%s.port" % tag, str(c.getsockname()[1]))
                data = c.recv(1)
                record("client%s" % tag, "closed" if not data else "sent %r" % data)
            except OSError as e:
                record("client%s" % tag, "failed: %s" % e)
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        with open(os.path.join(out, "stderr"), "rb") as f:
            if f.read().count(b"Got new connection from") >= 2:
                break
        time.sleep(0.05)
    server.send_signal(signal.SIGTERM)
    stopping, pid = datagram()
    record("stopping", "%s %s" % (stopping, pid == server.pid))
    try:
        record("server.status", str(server.wait(10)))
    except subprocess.TimeoutExpired:
        record("server.status", "still running 10 s after SIGTERM")
finally:
    if server.poll() is None:
        server.kill()
        server.wait()
EOF
}

ts='[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}'
e2e_file() { cat "$E2E/$1" 2>/dev/null || echo "(none)"; }

check_e2e_run() {
  rm -rf "$E2E"
  mkdir -p "$E2E"
  [[ -x $ROOT/usr/bin/connserver ]] || { info "no usr/bin/connserver in the package"; return 1; }
  write_e2e
  if ! timeout -s KILL 60 unshare --net python3 "$E2E/e2e.py" "$ROOT/usr/bin/connserver" "$E2E" 2>"$E2E/e2e.err"; then
    kill_server
    info "the namespace run failed or timed out:" "$(cat "$E2E/e2e.err")"
    return 1
  fi
  info "server pid $(e2e_file server.pid), in its own network namespace"
  info "server stdout:"
  block <"$E2E/stdout"
  info "server stderr:"
  block <"$E2E/stderr"
}

check_e2e_ready() {
  [[ $(e2e_file ready) == "READY=1 True" ]] ||
    { info "first datagram and whether the server sent it: $(e2e_file ready)"; return 1; }
}

check_e2e_stdout() {
  printf 'Server created on address: localhost:3000\n' >"$E2E/stdout.want"
  cmp -s "$E2E/stdout" "$E2E/stdout.want" ||
    { info "stdout is not exactly the creation line:" "$(od -c "$E2E/stdout" | head -n 5)"; return 1; }
}

# $1: 4 or 6, $2: the host as logged
check_e2e_client() {
  local v=$1 host=$2 port
  [[ $(e2e_file "client$v") == closed ]] || { info "client: $(e2e_file "client$v")"; return 1; }
  port=$(e2e_file "client$v.port")
  info "client port $port connected at the first try and saw the connection closed without data"
  grep -Eqx "$ts Got new connection from $host:$port" "$E2E/stderr" ||
    { info "no line '<date> <time> Got new connection from $host:$port' on stderr"; return 1; }
}

check_e2e_shutdown() {
  local lines
  [[ $(e2e_file stopping) == "STOPPING=1 True" ]] ||
    { info "datagram after SIGTERM and whether the server sent it: $(e2e_file stopping)"; return 1; }
  [[ $(e2e_file server.status) == 0 ]] || { info "exit status after SIGTERM: $(e2e_file server.status)"; return 1; }
  tail -n 1 "$E2E/stderr" | grep -Eqx "$ts Gracefully shutting down the server" ||
    { info "last stderr line is not '<date> <time> Gracefully shutting down the server'"; return 1; }
  lines=$(wc -l <"$E2E/stderr")
  [[ $lines -eq 3 ]] || { info "stderr has $lines lines, expected 3 (two connections, shutdown)"; return 1; }
  info "STOPPING=1, exit status 0 after SIGTERM"
}

step "(j) packaged binary end to end, in a private network namespace, under a NOTIFY_SOCKET"
if check "(j) unpack with dpkg -x and run the server; clients on 127.0.0.1 and ::1" check_e2e_run; then
  check "(j) READY=1 from the server's own pid before any client" check_e2e_ready || true
  check "(j) stdout is exactly 'Server created on address: localhost:3000'" check_e2e_stdout || true
  check "(j) IPv4 client 127.0.0.1 logged with its port and closed" check_e2e_client 4 '127\.0\.0\.1' || true
  check "(j) IPv6 client ::1 logged as [::1]:PORT and closed" check_e2e_client 6 '\[::1\]' || true
  check "(j) SIGTERM: STOPPING=1, 'Gracefully shutting down the server', exit status 0" check_e2e_shutdown || true
fi

# --- (k) restarts and upgrades under load, booted --------------------------

step "(k) upgrades, restarts, the template and a taken port, in booted Debian 12 and 13 containers"
restart_status=0
restart_start=$(date +%s)
JOBS=$JOBS timeout -s KILL 1800 bash "$PKGDIR/restart-check.sh" "$SRC" "$DEB" >"$WORK/restart.log" 2>&1 || restart_status=$?
block <"$WORK/restart.log"
info "took $(($(date +%s) - restart_start)) s"
case $restart_status in
  0) pass "(k) booted Debian 12 and 13: upgrades, 100 restarts and the template's instances under load refuse, reset and lose nothing; a killed server starts again; a taken port fails the units" ;;
  77) skipped "(k) $(sed -n 's/^SKIP: //p' "$WORK/restart.log" | tail -n 1)" ;;
  *) fail "(k) booted Debian 12 and 13: restarts and a reinstall under load (status $restart_status)" ;;
esac

finish

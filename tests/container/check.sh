#!/usr/bin/env bash
# shellcheck disable=SC2317  # the check functions run through check(), which shellcheck cannot follow
# Checks the connserver image and the Kubernetes manifests, and runs the
# image under podman.
#
#   tests/container/check.sh [--require-podman] SOURCE_DIR
#
# SOURCE_DIR is a git checkout; everything is built from fresh clones of its
# committed HEAD (uncommitted changes are not in them). Checks:
#   (a) "make image" in two fresh clones at different paths gives the same
#       image, byte for byte, so the same digest; and the same as
#       SOURCE_DIR/build/image/oci when that was built from HEAD;
#   (b) the image: every blob matches its digest; the layer holds exactly
#       the binary and the licence, owned by root; numeric non-root user,
#       STOPSIGNAL SIGTERM, the OCI labels with the commit as revision;
#   (c) the binary in the layer: a static PIE with full RELRO and BIND_NOW
#       (hardening-check), and hardening-check's stack protector and
#       fortify tests pass on the program's own objects it was linked from
#       (hardening-check reads those from a binary's dynamic symbols, which a
#       static one does not have);
#   (d) deploy/kubernetes: the manifests against the API's schemas, offline
#       once "npm ci" has fetched the checker (deploy/kubernetes/validate.mjs);
#   (e) under podman (root, runc, a private storage and configuration in a
#       temporary folder, all containers in a network namespace of this
#       script's): tests/container/scenarios.py.
# Prints PASS or FAIL per check and a closing "N passed, N failed" line;
# exits non-zero when a check failed. Where podman cannot run (not
# installed, not root, the runtime refuses), (e) is skipped with the reason;
# with --require-podman, as CI runs it, that is a failure instead.
set -euo pipefail

require_podman=false
if [[ ${1-} == --require-podman ]]; then
  require_podman=true
  shift
fi
[[ $# -eq 1 ]] || { echo "usage: $0 [--require-podman] SOURCE_DIR" >&2; exit 2; }
[[ -f $1/CMakeLists.txt && -f $1/image/build.sh ]] || { echo "$0: $1 is no connserver source tree" >&2; exit 2; }
SRC=$(cd "$1" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
JOBS=${JOBS:-$(nproc)}
export LC_ALL=C.UTF-8

WORK=$(mktemp -d "${TMPDIR:-/tmp}/connserver-container.XXXXXX")
PODMAN_READY=false

# Removes what this script's podman made: everything in its private
# storage is this run's, and nothing outside it is touched.
cleanup() {
  if $PODMAN_READY; then
    podman pod rm --all --force --time 0 >/dev/null 2>&1 || true
    podman rm --all --force --time 0 >/dev/null 2>&1 || true
    podman rmi --all --force >/dev/null 2>&1 || true
    # Overlay mounts the storage may still hold.
    findmnt -rn -o TARGET | grep "^$WORK/" | sort -r | xargs -r umount -l 2>/dev/null || true
  fi
  rm -rf "$WORK" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

passed=0
failed=0
skipped=0
pass() { printf 'PASS: %s\n' "$1"; passed=$((passed + 1)); }
fail() { printf 'FAIL: %s\n' "$1"; failed=$((failed + 1)); }
skip() { printf 'SKIP: %s\n' "$1"; skipped=$((skipped + 1)); }
info() {
  local text
  for text; do sed 's/^/      /' <<<"$text"; done
}
step() { printf '\n== %s\n' "$1"; }
block() { sed 's/^/        | /'; }
check() {
  local name=$1
  shift
  if "$@"; then pass "$name"; else fail "$name"; return 1; fi
}
# Counts the PASS and FAIL lines of a checker that prints its own.
tally() {
  local out=$1
  passed=$((passed + $(grep -c '^PASS: ' "$out" || true)))
  failed=$((failed + $(grep -c '^FAIL: ' "$out" || true)))
}
finish() {
  echo
  echo "container: $passed passed, $failed failed, $skipped skipped"
  [[ $failed -eq 0 ]]
  exit
}

step "tools"
missing=()
for tool in git make cmake c++ python3 readelf file hardening-check node npm unshare ip findmnt; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
# The scenarios read the manifest with PyYAML: Debian's python3-yaml, for
# whichever python3 has it.
PYTHON=
for candidate in python3 /usr/bin/python3; do
  if "$candidate" -c 'import yaml' 2>/dev/null; then PYTHON=$candidate; break; fi
done
[[ -n $PYTHON ]] || missing+=("python3-yaml")
if ((${#missing[@]})); then
  fail "tools missing: ${missing[*]} (.ci/run installs them)"
  finish
fi
pass "tools present"

REVISION=$(git -C "$SRC" rev-parse HEAD)
EPOCH=$(git -C "$SRC" log -1 --format=%ct)
VERSION=$(sed -n 's/^project(connserver VERSION \([0-9.]*\) .*/\1/p' "$SRC/CMakeLists.txt")
info "commit $REVISION, committed $(date -u -d "@$EPOCH" +%Y-%m-%dT%H:%M:%SZ), version $VERSION"

# --- (a) make image, twice -------------------------------------------------

# $1: a folder for the clone; prints the digest make image reported.
build_in_clone() {
  local dir=$1
  mkdir -p "$(dirname "$dir")"
  git clone -q --no-hardlinks "$SRC" "$dir" || return 1
  timeout 1200 make -C "$dir" image JOBS="$JOBS" >"$dir.log" 2>&1 || { tail -n 30 "$dir.log" >&2; return 1; }
  sed -n 's/^digest //p' "$dir.log"
}
ONE=$WORK/one/connserver
TWO=$WORK/two/at/another/path/connserver
step "(a) make image in two fresh clones"
image_twice() {
  local first second
  first=$(build_in_clone "$ONE") && second=$(build_in_clone "$TWO") || return 1
  info "digest, first clone:  $first" "digest, second clone: $second"
  [[ -n $first && $first == "$second" ]] || { info "the digests differ"; return 1; }
  diff -r "$ONE/build/image/oci" "$TWO/build/image/oci" >/dev/null || { info "the layouts differ"; return 1; }
  cmp -s "$ONE/build/image/connserver-$VERSION.oci.tar" "$TWO/build/image/connserver-$VERSION.oci.tar" ||
    { info "the archives differ"; return 1; }
  DIGEST=$first
}
check "(a) the same commit gives the same image, byte for byte, from two clones" image_twice || finish
index=$SRC/build/image/oci/index.json
if [[ ! -f $index ]]; then
  skip "(a) compare with the tree's own image: no $index (make image was not run there)"
elif ! grep -q "\"org.opencontainers.image.revision\":\"$REVISION\"" "$SRC"/build/image/oci/blobs/sha256/* 2>/dev/null; then
  skip "(a) compare with the tree's own image: it is not of commit $REVISION"
elif diff -r "$SRC/build/image/oci" "$ONE/build/image/oci" >/dev/null; then
  pass "(a) make image in SOURCE_DIR gave the same image"
else
  fail "(a) make image in SOURCE_DIR gave another image, of the same commit"
fi

# --- (b) the image ---------------------------------------------------------

step "(b) the image's layout, layer and config"
"$PYTHON" "$HERE/image_contents.py" "$ONE/build/image/oci" "$VERSION" "$REVISION" "$EPOCH" "$WORK/layer" | tee "$WORK/inspect.out" || true
tally "$WORK/inspect.out"

# --- (c) the binary --------------------------------------------------------

step "(c) the binary in the image: static PIE, hardened"
BIN=$WORK/layer/connserver
static_pie() {
  local header dynamic
  header=$(readelf -hW "$BIN") && dynamic=$(readelf -dW "$BIN") || return 1
  info "$(file -b "$BIN")"
  grep -Eq 'Type: +DYN' <<<"$header" || { info "not a position-independent ELF file"; return 1; }
  grep -q 'FLAGS_1.*PIE' <<<"$dynamic" || { info "no DF_1_PIE flag"; return 1; }
  ! readelf -lW "$BIN" | grep -q 'INTERP' || { info "has a program interpreter: not static"; return 1; }
  ! grep -q 'NEEDED' <<<"$dynamic" || { info "needs shared libraries:" "$(grep NEEDED <<<"$dynamic")"; return 1; }
  file -b "$BIN" | grep -q ', stripped' || { info "not stripped"; return 1; }
  cmp -s "$BIN" "$ONE/build/image/rootfs/usr/bin/connserver" || { info "not the binary make image installed"; return 1; }
}
check "(c) a stripped static PIE: no interpreter, no shared library, DF_1_PIE" static_pie || true
relro_now() {
  local out
  out=$(hardening-check --nopie --nostackprotector --nofortify --nocfprotection "$BIN" 2>&1)
  local status=$?
  block <<<"$out"
  [[ $status -eq 0 ]] && grep -q 'Read-only relocations: yes' <<<"$out" && grep -q 'Immediate binding: yes' <<<"$out"
}
check "(c) hardening-check: read-only relocations and immediate binding on the binary" relro_now || true
objects_hardened() {
  local objects=$WORK/objects out
  mkdir -p "$objects"
  # The program's own objects, as they were linked into the binary.
  (cd "$objects" && for a in "$ONE"/build/static/libconnserver_core.a "$ONE"/build/static/libconnserver_platform.a; do
    ar x "$a"
  done) || return 1
  cp "$ONE"/build/static/CMakeFiles/connserver.dir/main.cpp.o "$objects/"
  ar rcs "$WORK/program.a" "$objects"/*.o
  out=$(hardening-check --nocfprotection "$WORK/program.a" 2>&1)
  local status=$?
  block <<<"$out"
  [[ $status -eq 0 ]] && grep -q 'Stack protected: yes' <<<"$out" && grep -q 'Fortify Source functions: yes' <<<"$out"
}
check "(c) hardening-check: stack protector and fortify on the program's objects" objects_hardened || true

# --- (d) the manifests -----------------------------------------------------

step "(d) deploy/kubernetes against the API's schemas"
validate_manifests() {
  local dir=$ONE/deploy/kubernetes
  timeout 600 npm ci --prefix "$dir" --no-audit --no-fund --loglevel=error >"$WORK/npm.log" 2>&1 ||
    { info "npm ci failed:" "$(tail -n 20 "$WORK/npm.log")"; return 1; }
  (cd "$dir" && node validate.mjs) >"$WORK/validate.out" 2>&1
}
validate_manifests || true
if [[ -s $WORK/validate.out ]]; then
  cat "$WORK/validate.out"
  tally "$WORK/validate.out"
else
  fail "(d) the manifests could not be checked"
fi

# --- (e) under podman ------------------------------------------------------

step "(e) under podman"
# Says why podman cannot run here: a skip, or a failure under --require-podman.
cannot_run() {
  if $require_podman; then fail "(e) podman cannot run: $1"; else skip "(e) podman cannot run: $1"; fi
  finish
}
[[ $EUID -eq 0 ]] || cannot_run "not root (rootless podman needs subordinate ids this check does not set up)"
for tool in podman runc catatonit; do
  command -v "$tool" >/dev/null 2>&1 || [[ $tool == catatonit && -x /usr/libexec/podman/catatonit ]] ||
    cannot_run "$tool is not installed (apt-get install podman runc catatonit)"
done

# A configuration and a storage of this run's own, so that nothing depends
# on the machine's podman state and nothing is left in it. runc, because
# crun fails on hybrid cgroup hierarchies; explicit limits, because a
# sandbox may refuse to raise RLIMIT_NOFILE and RLIMIT_NPROC to podman's
# defaults.
mkdir -p "$WORK/podman/tmp"
cat >"$WORK/podman/containers.conf" <<EOF
[containers]
default_ulimits = ["nofile=20000:20000", "nproc=4096:4096"]

[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
tmp_dir = "$WORK/podman/tmp"
EOF
export CONTAINERS_CONF=$WORK/podman/containers.conf
export CONTAINERS_STORAGE_CONF=$WORK/podman/storage.conf
info "podman $(podman --version 2>/dev/null | awk '{print $3}'), $(runc --version 2>/dev/null | head -n 1)"
driver=
for candidate in overlay vfs; do
  rm -rf "$WORK/podman/storage"
  cat >"$CONTAINERS_STORAGE_CONF" <<EOF
[storage]
driver = "$candidate"
graphroot = "$WORK/podman/storage/root"
runroot = "$WORK/podman/storage/run"
EOF
  PODMAN_READY=true
  if timeout 120 podman load -q -i "$ONE/build/image/connserver-$VERSION.oci.tar" >"$WORK/load.log" 2>&1; then
    driver=$candidate
    break
  fi
  info "storage driver $candidate: $(tail -n 3 "$WORK/load.log")"
  podman system reset --force >/dev/null 2>&1 || true
done
[[ -n $driver ]] || cannot_run "podman load fails with the overlay and the vfs storage driver"
info "storage driver $driver in $WORK/podman/storage"
IMAGE=localhost/connserver:$VERSION
loaded_digest() {
  local got
  got=$(podman image inspect "$IMAGE" --format '{{.Digest}}') || return 1
  info "podman image inspect $IMAGE: $got"
  [[ $got == "$DIGEST" ]]
}
check "(e) podman load -i names the image $IMAGE, with the layout's digest" loaded_digest || finish

# A container that cannot start at all says podman cannot run here; one
# that starts and misbehaves is a failure of the checks below.
probe=$(timeout 60 unshare --net podman run --rm --network=host --entrypoint /usr/bin/connserver \
  --stop-timeout 1 -d "$IMAGE" 2>&1) || cannot_run "$(tail -n 3 <<<"$probe")"
timeout 30 podman rm --force --time 0 "$probe" >/dev/null 2>&1 || true

mkdir -p "$WORK/scenarios"
timeout -s KILL 600 unshare --net "$PYTHON" "$HERE/scenarios.py" "$IMAGE" "$ONE/deploy/kubernetes/deployment.yaml" \
  "$WORK/scenarios" 2>&1 | tee "$WORK/scenarios.out" || true
tally "$WORK/scenarios.out"
grep -q '^container scenarios: ' "$WORK/scenarios.out" || fail "(e) the scenarios did not finish"

finish

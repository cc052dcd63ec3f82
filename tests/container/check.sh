#!/usr/bin/env bash
# shellcheck disable=SC2317  # the check functions run through check(), which shellcheck cannot follow
# Checks the connserver image (linux/amd64 and linux/arm64, with their bills
# of materials) and the Kubernetes manifests, and runs the images under
# podman.
#
#   tests/container/check.sh [--require-podman] SOURCE_DIR
#
# SOURCE_DIR is a git checkout; everything is built from fresh clones of its
# committed HEAD (uncommitted changes are not in them). Checks:
#   (a) "make image" in two fresh clones at different paths gives the same
#       index, images and bills of materials, byte for byte, so the same
#       digests; and the same as SOURCE_DIR/build/image/oci when that was
#       built from HEAD. In HEAD's files without git (a source tarball): it
#       stops before building where python3 is missing, and where no
#       SOURCE_DATE_EPOCH gives the date; with one, it builds the clones'
#       binaries;
#   (b) the layout (image_contents.py): every blob matches its digest; per
#       image, the layer holds exactly the binary and the licence, owned by
#       root; numeric non-root user, STOPSIGNAL SIGTERM, the OCI labels with
#       the commit as revision; each bill of materials attached with its
#       image as subject. The bills of materials: what they say against the
#       image and the dpkg database (bom_contents.py), against the CycloneDX
#       1.5 schema offline once "npm ci" has fetched it (sbom/validate.mjs);
#       "skopeo copy --all" takes every image and bill of materials along;
#   (c) each binary in a layer: a static PIE with full RELRO and BIND_NOW
#       (hardening-check), and hardening-check's stack protector and
#       fortify tests pass on the program's own objects it was linked from
#       (hardening-check reads those from a binary's dynamic symbols, which a
#       static one does not have); each serves IPv4 and IPv6 clients and
#       stops on SIGTERM (binary_run.py), the arm64 one under qemu-user-static
#       (through binfmt_misc, which this script registers where it is root
#       and the kernel lets it, or else by running qemu-aarch64-static);
#   (d) deploy/kubernetes: the Deployment, Service, autoscaler and
#       disruption budget against the API's schemas and the project's rules,
#       offline once "npm ci" has fetched the checker
#       (deploy/kubernetes/validate.mjs);
#   (e) under podman (root, runc, a private storage and configuration in a
#       temporary folder, all containers in a network namespace of this
#       script's): tests/container/scenarios.py on the amd64 image, and its
#       plain and hardened runs on the arm64 image with --platform
#       linux/arm64, emulated through binfmt_misc, copied into podman's
#       storage under a tag of its own as the README says (the amd64 tag
#       stays the amd64 image).
# Prints PASS or FAIL per check and a closing "N passed, N failed" line;
# exits non-zero when a check failed. Where podman cannot run (not
# installed, not root, the runtime refuses), (e) is skipped with the reason;
# with --require-podman, as CI runs it, that is a failure instead. Where
# binfmt_misc cannot take qemu-aarch64, the arm64 image's podman run is
# skipped with the reason (the binary's run goes through qemu directly).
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
for tool in git make cmake c++ aarch64-linux-gnu-g++ qemu-aarch64-static python3 readelf file hardening-check \
  node npm skopeo unshare ip findmnt dpkg-query; do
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

# $1: a folder for the clone; prints the digests make image reported (one
# "digest linux/ARCH" and one "bom linux/ARCH" line per image, "index" last).
build_in_clone() {
  local dir=$1 start
  mkdir -p "$(dirname "$dir")"
  git clone -q --no-hardlinks "$SRC" "$dir" || return 1
  start=$(date +%s)
  timeout 1200 make -C "$dir" image JOBS="$JOBS" >"$dir.log" 2>&1 || { tail -n 30 "$dir.log" >&2; return 1; }
  echo "make image: $(($(date +%s) - start)) s" >>"$WORK/times"
  grep -E '^(digest|bom|index) ' "$dir.log"
}
ONE=$WORK/one/connserver
TWO=$WORK/two/at/another/path/connserver
step "(a) make image in two fresh clones"
image_twice() {
  local first second
  first=$(build_in_clone "$ONE") && second=$(build_in_clone "$TWO") || return 1
  info "first clone:" "$first" "second clone:" "$second" "$(cat "$WORK/times")"
  [[ $(grep -c . <<<"$first") -eq 5 && $first == "$second" ]] || { info "the digests differ"; return 1; }
  diff -r "$ONE/build/image/oci" "$TWO/build/image/oci" >/dev/null || { info "the layouts differ"; return 1; }
  local file
  for file in "connserver-$VERSION.oci.tar" "connserver-$VERSION-linux-amd64.cdx.json" "connserver-$VERSION-linux-arm64.cdx.json"; do
    cmp -s "$ONE/build/image/$file" "$TWO/build/image/$file" || { info "the two $file differ"; return 1; }
  done
  DIGEST=$(sed -n 's/^index //p' <<<"$first")
}
check "(a) the same commit gives the same index, images and bills of materials, byte for byte, from two clones" image_twice ||
  finish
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

# --- (a) a source tree without git -----------------------------------------

# The commit as a source tarball would hold it: no .git, so no commit date.
TARBALL=$WORK/tarball/connserver-$VERSION
step "(a) make image in a source tree without git"
mkdir -p "$TARBALL"
git -C "$SRC" archive HEAD | tar -x -C "$TARBALL"
# What the build needs is looked for before anything is built: with python3
# and apt-get out of reach, it stops at once, naming what is missing.
no_python() {
  local bin=$WORK/path-without-python3 dir file out status=0
  mkdir -p "$bin"
  for dir in /usr/local/bin /usr/bin /usr/sbin; do
    for file in "$dir"/*; do
      case ${file##*/} in python3* | apt-get) ;; *) [[ -e $bin/${file##*/} ]] || ln -s "$file" "$bin/${file##*/}" ;; esac
    done
  done
  out=$(cd "$TARBALL" && timeout 60 env PATH="$bin" SOURCE_DATE_EPOCH="$EPOCH" bash image/build.sh 2>&1) || status=$?
  info "$out"
  ((status != 0)) && grep -q 'missing: .*python3' <<<"$out" && [[ ! -e $TARBALL/build ]]
}
check "(a) without python3, make image names it and stops before it builds" no_python
no_date() {
  local out status=0
  out=$(cd "$TARBALL" && timeout 60 env -u SOURCE_DATE_EPOCH make image 2>&1) || status=$?
  info "$out"
  ((status != 0)) && grep -q 'set SOURCE_DATE_EPOCH' <<<"$out" && [[ ! -e $TARBALL/build ]]
}
check "(a) without git or SOURCE_DATE_EPOCH, make image asks for the date and builds nothing" no_date
with_date() {
  timeout 1200 make -C "$TARBALL" image JOBS="$JOBS" SOURCE_DATE_EPOCH="$EPOCH" >"$TARBALL.log" 2>&1 ||
    { info "$(tail -n 30 "$TARBALL.log")"; return 1; }
  local arch
  for arch in amd64 arm64; do
    cmp -s "$ONE/build/image/$arch/rootfs/usr/bin/connserver" "$TARBALL/build/image/$arch/rootfs/usr/bin/connserver" ||
      { info "the $arch binary differs from the clone's"; return 1; }
  done
  grep -q '"org.opencontainers.image.revision":"unknown"' "$TARBALL"/build/image/oci/blobs/sha256/* ||
    { info "no revision label \"unknown\""; return 1; }
}
check "(a) with SOURCE_DATE_EPOCH it builds there: the clone's binaries, the revision label \"unknown\"" with_date

# --- (b) the image ---------------------------------------------------------

step "(b) the image index, each image's layer and config, the bills of materials attached"
"$PYTHON" "$HERE/image_contents.py" "$ONE/build/image/oci" "$VERSION" "$REVISION" "$EPOCH" "$WORK/layer" | tee "$WORK/inspect.out" || true
tally "$WORK/inspect.out"

step "(b) the bills of materials: what they say, and against the CycloneDX 1.5 schema"
for arch in amd64 arm64; do
  compiler=c++
  [[ $arch == amd64 ]] || compiler=aarch64-linux-gnu-g++
  beside=$ONE/build/image/connserver-$VERSION-linux-$arch.cdx.json
  if cmp -s "$WORK/layer/$arch.cdx.json" "$beside"; then
    pass "$arch: the attached bill of materials is the one beside the image, $(basename "$beside")"
  else
    fail "$arch: the attached bill of materials is the one beside the image, $(basename "$beside")"
  fi
  "$PYTHON" "$HERE/bom_contents.py" "$beside" "$arch" "$WORK/layer/$arch/connserver" "$VERSION" "$REVISION" "$compiler" \
    >"$WORK/bom-$arch.out" || true
  cat "$WORK/bom-$arch.out"
  tally "$WORK/bom-$arch.out"
done
validate_boms() {
  local dir=$WORK/sbom-check
  cp -r "$ONE/tests/container/sbom" "$dir"
  # The schema and its validator come from the npm registry, pinned by the
  # lock file; nothing else is fetched, and the check itself runs offline.
  timeout 600 npm ci --prefix "$dir" --ignore-scripts --no-audit --no-fund --loglevel=error >"$WORK/npm-sbom.log" 2>&1 ||
    { info "npm ci failed:" "$(tail -n 20 "$WORK/npm-sbom.log")"; return 1; }
  (cd "$dir" && node validate.mjs "$ONE"/build/image/connserver-"$VERSION"-linux-*.cdx.json) >"$WORK/validate-sbom.out" 2>&1
}
validate_boms || true
if [[ -s $WORK/validate-sbom.out ]]; then
  cat "$WORK/validate-sbom.out"
  tally "$WORK/validate-sbom.out"
else
  fail "(b) the bills of materials could not be checked against the schema"
fi
# What the README's "skopeo copy --all" does on the way to a registry, to a
# layout here: every image and bill of materials arrives with its digest,
# the bills still naming their images as subject. (skopeo 1.9 writes the
# index anew, without the descriptors' optional artifactType, so the
# index's own digest is not carried.)
copy_all() {
  local to=$WORK/copied want got
  skopeo copy -q --all "oci-archive:$ONE/build/image/connserver-$VERSION.oci.tar:connserver:$VERSION" \
    "oci:$to:connserver:$VERSION" >"$WORK/skopeo.log" 2>&1 || { info "$(tail -n 5 "$WORK/skopeo.log")"; return 1; }
  want=$(skopeo inspect --raw "oci:$ONE/build/image/oci:connserver:$VERSION" | "$PYTHON" -c \
    'import json,sys; print(*sorted(d["digest"] for d in json.load(sys.stdin)["manifests"]))')
  got=$(skopeo inspect --raw "oci:$to:connserver:$VERSION" | "$PYTHON" -c \
    'import json,sys; print(*sorted(d["digest"] for d in json.load(sys.stdin)["manifests"]))')
  info "copied: $got"
  [[ -n $want && $got == "$want" ]] || { info "built:  $want"; return 1; }
  local d
  for d in $got; do
    cmp -s "$to/blobs/sha256/${d#sha256:}" "$ONE/build/image/oci/blobs/sha256/${d#sha256:}" 2>/dev/null ||
      { info "$d did not arrive as built"; return 1; }
  done
}
check "(b) skopeo copy --all takes both images and both bills of materials along, with their digests" copy_all || true

# --- (c) the binary --------------------------------------------------------

step "(c) the binaries in the images: static PIE, hardened"
static_pie() {
  local header dynamic
  header=$(readelf -hW "$BIN") && dynamic=$(readelf -dW "$BIN") || return 1
  info "$(file -b "$BIN")"
  grep -Eq 'Type: +DYN' <<<"$header" || { info "not a position-independent ELF file"; return 1; }
  grep -Eq "Machine: .*$MACHINE\$" <<<"$header" || { info "not for $MACHINE"; return 1; }
  grep -q 'FLAGS_1.*PIE' <<<"$dynamic" || { info "no DF_1_PIE flag"; return 1; }
  ! readelf -lW "$BIN" | grep -q 'INTERP' || { info "has a program interpreter: not static"; return 1; }
  ! grep -q 'NEEDED' <<<"$dynamic" || { info "needs shared libraries:" "$(grep NEEDED <<<"$dynamic")"; return 1; }
  file -b "$BIN" | grep -q ', stripped' || { info "not stripped"; return 1; }
  cmp -s "$BIN" "$ONE/build/image/$ARCH/rootfs/usr/bin/connserver" || { info "not the binary make image installed"; return 1; }
}
relro_now() {
  local out
  out=$(hardening-check --nopie --nostackprotector --nofortify --nocfprotection "$BIN" 2>&1)
  local status=$?
  block <<<"$out"
  [[ $status -eq 0 ]] && grep -q 'Read-only relocations: yes' <<<"$out" && grep -q 'Immediate binding: yes' <<<"$out"
}
objects_hardened() {
  local objects=$WORK/objects-$ARCH out a
  mkdir -p "$objects"
  # The program's own objects, as they were linked into the binary.
  (cd "$objects" && for a in "$BUILD"/libconnserver_core.a "$BUILD"/libconnserver_platform.a; do
    ar x "$a"
  done) || return 1
  cp "$BUILD"/CMakeFiles/connserver.dir/main.cpp.o "$objects/"
  ar rcs "$WORK/program-$ARCH.a" "$objects"/*.o
  out=$(hardening-check --nocfprotection "$WORK/program-$ARCH.a" 2>&1)
  local status=$?
  block <<<"$out"
  [[ $status -eq 0 ]] && grep -q 'Stack protected: yes' <<<"$out" && grep -q 'Fortify Source functions: yes' <<<"$out"
}
for ARCH in amd64 arm64; do
  BIN=$WORK/layer/$ARCH/connserver
  chmod 0755 "$BIN"
  if [[ $ARCH == amd64 ]]; then MACHINE=X86-64 BUILD=$ONE/build/static; else MACHINE=AArch64 BUILD=$ONE/build/static-arm64; fi
  check "(c) $ARCH: a stripped static PIE for $MACHINE: no interpreter, no shared library, DF_1_PIE" static_pie || true
  check "(c) $ARCH: hardening-check: read-only relocations and immediate binding on the binary" relro_now || true
  check "(c) $ARCH: hardening-check: stack protector and fortify on the program's objects" objects_hardened || true
done

step "(c) the binaries run: IPv4 and IPv6 clients, SIGTERM; arm64 under qemu-user-static"
# binfmt_misc with qemu-aarch64, so that arm64 programs run as any other,
# in containers too: Debian's qemu-user-static registers it with the F
# flag (the interpreter opened once, at registration, so that it need not
# be inside a container's root). Where it is missing this registers it,
# as binfmt-support would at boot, if the kernel lets this script.
BINFMT_WHY=
binfmt_arm64() {
  local dir=/proc/sys/fs/binfmt_misc entry=/proc/sys/fs/binfmt_misc/qemu-aarch64 out
  if [[ ! -e $dir/register ]]; then
    [[ $EUID -eq 0 ]] || { BINFMT_WHY="binfmt_misc is not mounted, and mounting it needs root"; return 1; }
    out=$(mount -t binfmt_misc binfmt_misc "$dir" 2>&1) ||
      { BINFMT_WHY="binfmt_misc is not mounted and this sandbox does not let it be: $out"; return 1; }
    info "mounted binfmt_misc on $dir"
  fi
  if [[ ! -e $entry ]]; then
    [[ $EUID -eq 0 ]] || { BINFMT_WHY="qemu-aarch64 is not registered in binfmt_misc, and registering needs root"; return 1; }
    command -v update-binfmts >/dev/null 2>&1 || { BINFMT_WHY="update-binfmts is not installed (apt-get install binfmt-support)"; return 1; }
    out=$(update-binfmts --enable qemu-aarch64 2>&1) ||
      { BINFMT_WHY="update-binfmts --enable qemu-aarch64 failed: $out"; return 1; }
    info "registered qemu-aarch64 in binfmt_misc (update-binfmts --enable qemu-aarch64)"
  fi
  grep -qx enabled "$entry" || { BINFMT_WHY="qemu-aarch64 is registered in binfmt_misc but disabled"; return 1; }
  grep -q '^flags: .*F' "$entry" ||
    { BINFMT_WHY="qemu-aarch64 is registered without the F flag: a container's root has no interpreter"; return 1; }
  info "$(tr '\n' ' ' <"$entry")"
}
if binfmt_arm64; then
  BINFMT=true
  pass "(c) binfmt_misc runs arm64 programs through qemu-aarch64"
else
  BINFMT=false
  skip "(c) binfmt_misc for arm64: $BINFMT_WHY; the arm64 binary runs through qemu-aarch64-static directly"
fi
binary_run() {
  timeout -s KILL 120 unshare --net "$PYTHON" "$HERE/binary_run.py" "$@" >"$WORK/run.out" 2>&1 || true
  cat "$WORK/run.out"
  tally "$WORK/run.out"
  grep -q '^INFO: .*SIGTERM to exit' "$WORK/run.out" || fail "$1: the run did not finish"
}
binary_run "(c) amd64" "$WORK/layer/amd64/connserver"
if $BINFMT; then
  binary_run "(c) arm64, binfmt_misc and qemu-user-static" "$WORK/layer/arm64/connserver"
else
  binary_run "(c) arm64, qemu-aarch64-static" "$WORK/layer/arm64/connserver" qemu-aarch64-static
fi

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
  got=$(podman image inspect "$IMAGE" --format '{{.Digest}} {{.Os}}/{{.Architecture}}') || return 1
  info "podman image inspect $IMAGE: $got"
  [[ $got == "$DIGEST linux/amd64" ]]
}
check "(e) podman load -i names this machine's image, linux/amd64, $IMAGE, with the index's digest" loaded_digest || finish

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

step "(e) the arm64 image under podman, emulated"
if ! $BINFMT; then
  skip "(e) podman run --platform linux/arm64: $BINFMT_WHY"
  finish
fi
# podman load took this machine's image from the index; the arm64 one is
# copied from the same archive into podman's storage under a tag of its own,
# the README's way. (podman pull --platform would give it the index's tag,
# which the amd64 image had: a podman run of that tag then runs arm64.)
ARM64_IMAGE=localhost/connserver:$VERSION-arm64
copied_arm64() {
  local got amd64
  timeout 120 skopeo copy --quiet --override-arch arm64 "oci-archive:$ONE/build/image/connserver-$VERSION.oci.tar" \
    "containers-storage:$ARM64_IMAGE" >"$WORK/copy-arm64.log" 2>&1 || { info "$(tail -n 3 "$WORK/copy-arm64.log")"; return 1; }
  got=$(podman image inspect "$ARM64_IMAGE" --format '{{.Os}}/{{.Architecture}}') || return 1
  amd64=$(podman image inspect "$IMAGE" --format '{{.Digest}} {{.Os}}/{{.Architecture}}') || return 1
  info "podman image inspect $ARM64_IMAGE: $got" "podman image inspect $IMAGE: $amd64"
  [[ $got == linux/arm64 && $amd64 == "$DIGEST linux/amd64" ]]
}
check "(e) skopeo copy --override-arch arm64 gives the arm64 image its own tag, and $IMAGE stays linux/amd64" copied_arm64 || finish
mkdir -p "$WORK/scenarios-arm64"
timeout -s KILL 600 unshare --net "$PYTHON" "$HERE/scenarios.py" "$ARM64_IMAGE" "$ONE/deploy/kubernetes/deployment.yaml" \
  "$WORK/scenarios-arm64" --platform linux/arm64 2>&1 | tee "$WORK/scenarios-arm64.out" || true
tally "$WORK/scenarios-arm64.out"
grep -q '^container scenarios linux/arm64: ' "$WORK/scenarios-arm64.out" || fail "(e) the arm64 scenarios did not finish"

finish

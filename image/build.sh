#!/usr/bin/env bash
# Builds the connserver OCI image, for linux/amd64 and linux/arm64, from
# this tree, from nothing (no base image, no registry, no container engine):
#
#   image/build.sh [OUT]          (make image: OUT is build/image)
#
# 0. What the build needs, before anything is built: make, CMake 3.25 or
#    later, g++, python3, dpkg-query, the arm64 cross toolchain and, in a
#    git checkout, git. What is missing is installed through apt (with
#    sudo when not root; as root, or the apt-get line to run, otherwise).
#    Outside a git checkout SOURCE_DATE_EPOCH must be set.
# 1. The static preset (amd64, this machine's) and the static-arm64 preset
#    (cross-built with Debian's crossbuild-essential-arm64): the program as a static PIE with the usual
#    hardening (stack protector, _FORTIFY_SOURCE, full RELRO, BIND_NOW),
#    tests off.
# 2. cmake --install --strip into OUT/ARCH/rootfs, with the licence beside
#    it: /usr/bin/connserver and /usr/share/doc/connserver/LICENSE, nothing
#    else.
# 3. bill_of_materials.py: OUT/connserver-VERSION-linux-ARCH.cdx.json, the
#    libraries the linker's map says went into the binary, with their
#    Debian packages' versions and licences from the dpkg database.
# 4. oci_layout.py writes the OCI image layout OUT/oci: an image index
#    (tag connserver:VERSION) of the two images and, attached to each as an
#    artifact whose subject it is, its bill of materials; and
#    OUT/connserver-VERSION.oci.tar, the same layout as one archive for
#    "podman load -i" or "skopeo copy --all oci-archive:...".
#
# The images run the program as user 65532:65532, stop it with SIGTERM and
# carry the org.opencontainers.image labels. Every date in them is the
# commit's (SOURCE_DATE_EPOCH when set), so the same commit gives the same
# digests, which are printed last: one "digest linux/ARCH" line per image,
# one "bom linux/ARCH" line per bill of materials' manifest, "index" last.
# The revision label is the commit, with "-dirty" when tracked files differ
# from it, and "unknown" outside a git checkout.
set -euo pipefail
cd "$(dirname "$0")/.."

out=${1:-build/image}
jobs=${JOBS:-$(nproc)}
readonly user=65532:65532

version=$(sed -n 's/^project(connserver VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[[ -n $version ]] || { echo "$0: no project(connserver VERSION ...) in CMakeLists.txt" >&2; exit 1; }
[[ $(uname -m) == x86_64 ]] ||
  { echo "$0: builds on amd64 only (arm64's binary is cross-built from there); this machine is $(uname -m)" >&2; exit 1; }

# Everything the build needs, found out before anything is built, so that a
# missing tool stops it at once rather than after a build: what apt can
# give is installed the way tools/dev installs the build's tools (saying
# what and why, with sudo when not root, apt-get update only when the
# package lists lack them); what it cannot is said, with how to get it.
has() { command -v "$1" >/dev/null 2>&1; }
# Each command's output is taken whole before it is searched: with pipefail,
# "apt-cache ... | grep -q" fails whenever grep has its match and leaves
# before the last write, which then dies of SIGPIPE.
installed() { [[ $(dpkg-query -W -f='${Status}' "$1" 2>/dev/null) == *'ok installed' ]]; }
known() { [[ $(apt-cache policy "$1" 2>/dev/null) =~ $'\n  Candidate: '[^\(] ]]; }
packages=()
reasons=()
need() { # PACKAGE WHY
  packages+=("$1")
  reasons+=("$2")
}
lacking() {
  local IFS=';' joined
  joined="${reasons[*]}"
  echo "${joined//;/; }"
}
has make || need make "make (the build's generator)"
has cmake || need cmake "CMake 3.25 or later"
has "${CXX:-g++}" || need g++ "a C++ compiler (g++)"
has python3 || need python3 "python3 (the bill of materials and the image layout)"
has dpkg-query || { echo "$0: needs dpkg-query: the bill of materials reads the libraries' Debian packages from the dpkg database; build on Debian" >&2; exit 1; }
if ! has aarch64-linux-gnu-g++ ||
  ! installed libc6-dev-arm64-cross; then
  need crossbuild-essential-arm64 "the arm64 cross toolchain (aarch64-linux-gnu-g++, the arm64 C and C++ libraries) for the arm64 image's binary"
fi
# Every date in the image is the commit's: from git in a checkout, else
# given as SOURCE_DATE_EPOCH (a release tarball's date, say).
from_git=false
if [[ -e .git ]]; then
  from_git=true
  [[ -n ${SOURCE_DATE_EPOCH-} ]] || has git || need git "git (the commit's date and hash for the image's dates and revision label; or set SOURCE_DATE_EPOCH)"
elif [[ -z ${SOURCE_DATE_EPOCH-} ]]; then
  echo "$0: this tree is not a git checkout, so it has no commit to take the image's dates from: set SOURCE_DATE_EPOCH to the seconds since 1970 of the source's release (SOURCE_DATE_EPOCH=\$(date -d 2027-01-03 +%s) make image, with the release's date); the revision label is then \"unknown\"" >&2
  exit 1
fi
if ((${#packages[@]})); then
  sudo=()
  if ((EUID != 0)); then
    has sudo || { echo "$0: missing: $(lacking); as root: apt-get update && apt-get install ${packages[*]}" >&2; exit 1; }
    sudo=(sudo)
  fi
  has apt-get || { echo "$0: missing: $(lacking); this machine has no apt-get: install them with its package manager" >&2; exit 1; }
  echo "$0: this machine lacks $(lacking); installing: ${sudo[*]}${sudo:+ }apt-get install ${packages[*]}"
  for package in "${packages[@]}"; do
    if ! known "$package"; then
      echo "$0: the package lists do not have $package (a new machine's are empty): apt-get update"
      "${sudo[@]}" apt-get -q -o DPkg::Lock::Timeout=300 update
      break
    fi
  done
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    -o DPkg::Lock::Timeout=300 "${packages[@]}"
fi
cmake_version=$(cmake --version | sed -n 's/^cmake version \([0-9]*\)\.\([0-9]*\).*/\1 \2/p')
read -r major minor <<<"${cmake_version:-0 0}"
((major > 3 || (major == 3 && minor >= 25))) ||
  { echo "$0: cmake $major.$minor is too old: the build needs 3.25 or later (Debian 12 or later)" >&2; exit 1; }

if $from_git && has git; then
  # git refuses a checkout owned by another user ("dubious ownership"):
  # say so, rather than take the tree for one without a commit.
  if ! head=$(git rev-parse HEAD 2>&1); then
    [[ -n ${SOURCE_DATE_EPOCH-} ]] ||
      { echo "$0: git cannot read this checkout's commit (or set SOURCE_DATE_EPOCH): $head" >&2; exit 1; }
    head=
  fi
else
  head=
fi
if [[ -n $head ]]; then
  revision=$head
  if ! git diff --quiet HEAD --; then
    revision+=-dirty
    echo "$0: warning: tracked files differ from $revision; the image is not that commit's" >&2
  fi
  epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
else
  revision=unknown
  epoch=$SOURCE_DATE_EPOCH
fi
[[ $epoch =~ ^[0-9]+$ ]] || { echo "$0: SOURCE_DATE_EPOCH must be seconds since 1970, not \"$epoch\"" >&2; exit 1; }

config=$(printf '{"User":"%s","Entrypoint":["/usr/bin/connserver"],"ExposedPorts":{"3000/tcp":{}},"StopSignal":"SIGTERM","WorkingDir":"/"}' "$user")
readonly source_url=https://c-seed-64f62065.example/connserver/connserver
platforms=()
for arch in amd64 arm64; do
  preset=static
  [[ $arch == amd64 ]] || preset=static-$arch
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"

  rootfs=$out/$arch/rootfs
  rm -rf "$rootfs"
  mkdir -p "$rootfs"
  DESTDIR=$rootfs cmake --install "build/$preset" --prefix /usr --strip --component connserver >/dev/null
  install -D -m 0644 LICENSE "$rootfs/usr/share/doc/connserver/LICENSE"
  # Modes as a package would have them, whatever the umask.
  find "$rootfs" -type d -exec chmod 0755 {} +
  chmod 0755 "$rootfs/usr/bin/connserver"

  bom=$out/connserver-$version-linux-$arch.cdx.json
  echo "bill of materials, linux/$arch: the libraries in the binary, from its link map and the dpkg database"
  python3 image/bill_of_materials.py "$rootfs/usr/bin/connserver" "build/$preset/bin/connserver.map" . "$bom" \
    --platform "linux/$arch" --version "$version" --revision "$revision" --created "$epoch" --source "$source_url" |
    sed 's/^/  /'
  platforms+=(--platform "$arch" "$rootfs" "$bom")
done

python3 image/oci_layout.py "$out/oci" --created "$epoch" --tag "connserver:$version" "${platforms[@]}" \
  --config-json "$config" --history "image/build.sh: the static build of connserver $version" \
  --label org.opencontainers.image.title=connserver \
  --label "org.opencontainers.image.description=A small TCP connection server: accepts connections on port 3000, logs each peer and closes the connection" \
  --label org.opencontainers.image.licenses=Apache-2.0 \
  --label "org.opencontainers.image.version=$version" \
  --label "org.opencontainers.image.revision=$revision" \
  --label "org.opencontainers.image.source=$source_url" >"$out/digests"

archive=$out/connserver-$version.oci.tar
tar --sort=name --mtime="@$epoch" --owner=0 --group=0 --numeric-owner --format=gnu \
  -C "$out/oci" -cf "$archive" oci-layout index.json blobs

echo "image: $out/oci (tag connserver:$version), $archive"
echo "bills of materials: $out/connserver-$version-linux-{amd64,arm64}.cdx.json"
echo "revision $revision, created $(date -u -d "@$epoch" +%Y-%m-%dT%H:%M:%SZ)"
awk '$1 == "bom" { print "bom linux/" $2, $3; next } $1 == "index" { print; next } { print "digest linux/" $1, $2 }' "$out/digests"

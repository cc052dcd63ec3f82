#!/usr/bin/env bash
# Builds the connserver OCI image from this tree, from nothing (no base
# image, no registry, no container engine):
#
#   image/build.sh [OUT]          (make image: OUT is build/image)
#
# 1. The static preset: the program as a static PIE with the usual hardening
#    (stack protector, _FORTIFY_SOURCE, full RELRO, BIND_NOW), tests off.
# 2. cmake --install --strip into OUT/rootfs, with the licence beside it:
#    /usr/bin/connserver and /usr/share/doc/connserver/LICENSE, nothing else.
# 3. oci_layout.py writes the OCI image layout OUT/oci (tag
#    connserver:VERSION) and OUT/connserver-VERSION.oci.tar, the same layout
#    as one archive for "podman load -i" or "skopeo copy oci-archive:...".
#
# The image runs the program as user 65532:65532, stops it with SIGTERM and
# carries the org.opencontainers.image labels. Every date in it is the
# commit's (SOURCE_DATE_EPOCH when set), so the same commit gives the same
# image digest, which is printed last. The revision label is the commit,
# with "-dirty" when tracked files differ from it.
set -euo pipefail
cd "$(dirname "$0")/.."

out=${1:-build/image}
jobs=${JOBS:-$(nproc)}
readonly user=65532:65532

version=$(sed -n 's/^project(connserver VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[[ -n $version ]] || { echo "$0: no project(connserver VERSION ...) in CMakeLists.txt" >&2; exit 1; }
if git rev-parse --git-dir >/dev/null 2>&1; then
  revision=$(git rev-parse HEAD)
  if ! git diff --quiet HEAD --; then
    revision+=-dirty
    echo "$0: warning: tracked files differ from $revision; the image is not that commit's" >&2
  fi
  epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
else
  revision=unknown
  epoch=${SOURCE_DATE_EPOCH:?"not a git checkout: set SOURCE_DATE_EPOCH (and the image's revision label is unknown)"}
fi
case $(uname -m) in
  x86_64) arch=amd64 ;;
  aarch64) arch=arm64 ;;
  *) arch=$(uname -m) ;;
esac

cmake --preset static >/dev/null
cmake --build --preset static -j "$jobs"

rootfs=$out/rootfs
rm -rf "$rootfs"
mkdir -p "$rootfs"
DESTDIR=$rootfs cmake --install build/static --prefix /usr --strip --component connserver >/dev/null
install -D -m 0644 LICENSE "$rootfs/usr/share/doc/connserver/LICENSE"
# Modes as a package would have them, whatever the umask.
find "$rootfs" -type d -exec chmod 0755 {} +
chmod 0755 "$rootfs/usr/bin/connserver"

config=$(printf '{"User":"%s","Entrypoint":["/usr/bin/connserver"],"ExposedPorts":{"3000/tcp":{}},"StopSignal":"SIGTERM","WorkingDir":"/"}' "$user")
digest=$(python3 image/oci_layout.py "$rootfs" "$out/oci" --created "$epoch" --tag "connserver:$version" --arch "$arch" \
  --config-json "$config" --history "image/build.sh: the static build of connserver $version" \
  --label org.opencontainers.image.title=connserver \
  --label "org.opencontainers.image.description=A small TCP connection server: accepts connections on port 3000, logs each peer and closes the connection" \
  --label org.opencontainers.image.licenses=Apache-2.0 \
  --label "org.opencontainers.image.version=$version" \
  --label "org.opencontainers.image.revision=$revision" \
  --label org.opencontainers.image.source=https://c-seed-64f62065.example/connserver/connserver | tail -n 1)

archive=$out/connserver-$version.oci.tar
tar --sort=name --mtime="@$epoch" --owner=0 --group=0 --numeric-owner --format=gnu \
  -C "$out/oci" -cf "$archive" oci-layout index.json blobs

echo "image: $out/oci (tag connserver:$version), $archive"
echo "revision $revision, created $(date -u -d "@$epoch" +%Y-%m-%dT%H:%M:%SZ)"
echo "digest $digest"

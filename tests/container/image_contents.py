#!/usr/bin/env python3
"""Checks an OCI image layout of connserver without running it.

    image_contents.py OCI_DIR VERSION REVISION EPOCH EXTRACT_DIR

Follows index.json to the image index tagged connserver:VERSION, and from
it to the linux/amd64 and linux/arm64 images and the bill of materials
attached to each. For each image: every digest and size, what the layer
holds (exactly the binary and the licence, owned by root, dated EPOCH), and
the config (numeric non-root user, entry point, SIGTERM, port 3000, the
org.opencontainers.image labels with this VERSION, REVISION and EPOCH).
For each bill of materials: an artifact manifest of artifactType
application/vnd.cyclonedx+json whose subject is that image, with the empty
config and the document as its one layer. Unpacks each layer's files into
EXTRACT_DIR/ARCH and each document into EXTRACT_DIR/ARCH.cdx.json for the
checks that follow. Prints PASS/FAIL per check and the images' sizes;
exits 1 when a check failed.
"""

import gzip
import hashlib
import io
import json
import os
import sys
import tarfile
import time

oci, version, revision, epoch, extract = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
failed = 0

EXPECTED_FILES = {
    # name: (type, mode)
    "usr/": ("dir", 0o755),
    "usr/bin/": ("dir", 0o755),
    "usr/bin/connserver": ("file", 0o755),
    "usr/share/": ("dir", 0o755),
    "usr/share/doc/": ("dir", 0o755),
    "usr/share/doc/connserver/": ("dir", 0o755),
    "usr/share/doc/connserver/LICENSE": ("file", 0o644),
}


def report(ok, name, *why):
    global failed
    print(("PASS: " if ok else "FAIL: ") + name)
    for line in why:
        print("      " + str(line))
    failed += 0 if ok else 1
    return ok


def blob(descriptor):
    algo, _, hexdigest = descriptor["digest"].partition(":")
    with open(os.path.join(oci, "blobs", algo, hexdigest), "rb") as f:
        data = f.read()
    ok = algo == "sha256" and hashlib.sha256(data).hexdigest() == hexdigest and len(data) == descriptor["size"]
    report(ok, f"blob {descriptor['mediaType']} matches its digest and size", descriptor["digest"])
    return data


def check_image(arch, descriptor):
    manifest = json.loads(blob(descriptor))
    config = json.loads(blob(manifest["config"]))
    layers = manifest["layers"]
    report(len(layers) == 1 and layers[0]["mediaType"] == "application/vnd.oci.image.layer.v1.tar+gzip",
           f"{arch}: one gzip layer")
    layer = gzip.decompress(blob(layers[0]))
    report(config["rootfs"] == {"type": "layers", "diff_ids": ["sha256:" + hashlib.sha256(layer).hexdigest()]},
           f"{arch}: the config's diff_id is the uncompressed layer's digest")

    # The layer's contents.
    entries = {}
    size = 0
    into = os.path.join(extract, arch)
    os.makedirs(into, exist_ok=True)
    with tarfile.open(fileobj=io.BytesIO(layer)) as tar:
        for member in tar.getmembers():
            name = member.name + ("/" if member.isdir() and not member.name.endswith("/") else "")
            entries[name] = ("dir" if member.isdir() else "file" if member.isfile() else "other", member.mode)
            size += member.size
            owned = member.uid == 0 and member.gid == 0 and member.mtime == epoch
            if not owned:
                report(False, f"{arch}: {name} is owned by 0:0 and dated {epoch}", f"{member.uid}:{member.gid} {member.mtime}")
            if member.isfile():
                with open(os.path.join(into, os.path.basename(member.name)), "wb") as f:
                    f.write(tar.extractfile(member).read())
    got = {k: (t, oct(m)) for k, (t, m) in entries.items()}
    want = {k: (t, oct(m)) for k, (t, m) in EXPECTED_FILES.items()}
    report(got == want, f"{arch}: the layer holds exactly the binary and the licence: no shell, no package manager, no libraries",
           *[f"{k} {v}" for k, v in sorted(got.items())])
    print(f"INFO: linux/{arch} image {layers[0]['size']} bytes compressed ({layers[0]['size'] / 1024:.0f} KiB), "
          f"{size} bytes of files ({size / 1024:.0f} KiB), manifest digest {descriptor['digest']}")

    # The config.
    c = config["config"]
    user = c.get("User", "")
    uid, _, gid = user.partition(":")
    report(uid.isdigit() and int(uid) > 0 and gid.isdigit() and int(gid) > 0,
           f"{arch}: runs as a numeric non-root user and group by default", f"User {user!r}")
    report(c.get("Entrypoint") == ["/usr/bin/connserver"] and not c.get("Cmd"),
           f"{arch}: entry point /usr/bin/connserver, no arguments")
    report(c.get("StopSignal") == "SIGTERM", f"{arch}: STOPSIGNAL SIGTERM", f"StopSignal {c.get('StopSignal')!r}")
    report(c.get("ExposedPorts") == {"3000/tcp": {}}, f"{arch}: exposes 3000/tcp")
    report(config["os"] == "linux" and config["architecture"] == arch, f"{arch}: the config says linux/{arch}",
           f"{config['os']}/{config['architecture']}")
    labels = c.get("Labels", {})
    report(all(labels.get(k) == v for k, v in want_labels.items()) and labels.get("org.opencontainers.image.description")
           and labels.get("org.opencontainers.image.source"),
           f"{arch}: the OCI labels: title, description, licenses Apache-2.0, version, revision (the commit), created, source",
           *[f"{k}={v}" for k, v in sorted(labels.items())])
    report(manifest.get("annotations") == labels, f"{arch}: the manifest carries the same annotations")
    report(config["created"] == created and all(h["created"] == created for h in config["history"]),
           f"{arch}: every date in the config is the commit's", f"created {config['created']}")


def check_bill_of_materials(arch, descriptor, subject):
    manifest = json.loads(blob(descriptor))
    config = manifest.get("config", {})
    report(manifest.get("artifactType") == CYCLONEDX and descriptor.get("artifactType") == CYCLONEDX,
           f"{arch}: the bill of materials is an artifact of type {CYCLONEDX}, in the manifest and the index")
    report(manifest.get("subject") == {k: subject[k] for k in ("mediaType", "digest", "size")},
           f"{arch}: its subject is the linux/{arch} image's manifest", f"subject {manifest.get('subject')}")
    report(config.get("mediaType") == "application/vnd.oci.empty.v1+json" and blob(config) == b"{}",
           f"{arch}: with the empty config")
    layers = manifest.get("layers", [])
    if not report(len(layers) == 1 and layers[0]["mediaType"] == CYCLONEDX, f"{arch}: one layer, the CycloneDX document"):
        return
    with open(os.path.join(extract, f"{arch}.cdx.json"), "wb") as f:
        f.write(blob(layers[0]))


CYCLONEDX = "application/vnd.cyclonedx+json"
created = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(epoch))
want_labels = {
    "org.opencontainers.image.title": "connserver",
    "org.opencontainers.image.licenses": "Apache-2.0",
    "org.opencontainers.image.version": version,
    "org.opencontainers.image.revision": revision,
    "org.opencontainers.image.created": created,
}

with open(os.path.join(oci, "oci-layout")) as f:
    report(json.load(f) == {"imageLayoutVersion": "1.0.0"}, "oci-layout names version 1.0.0")
with open(os.path.join(oci, "index.json")) as f:
    top = json.load(f)["manifests"]
if not report(len(top) == 1 and top[0]["mediaType"] == "application/vnd.oci.image.index.v1+json"
              and top[0]["annotations"]["org.opencontainers.image.ref.name"] == f"connserver:{version}",
              f"index.json holds one image index, connserver:{version}", json.dumps(top)):
    sys.exit(1)
index = json.loads(blob(top[0]))
print(f"INFO: image index digest {top[0]['digest']}")
images = {d["platform"]["architecture"]: d for d in index["manifests"] if d.get("platform")}
boms = [d for d in index["manifests"] if not d.get("platform")]
report(sorted(images) == ["amd64", "arm64"] and all(d["platform"]["os"] == "linux" for d in images.values())
       and index["manifests"][:2] == list(images.values()),
       "the index lists the linux/amd64 and the linux/arm64 image, first",
       *[f"{d['digest']} {d.get('platform')}" for d in index["manifests"]])
report(index.get("annotations") == dict(want_labels, **{k: v for k, v in index.get("annotations", {}).items()
                                                        if k not in want_labels}),
       "the index carries the OCI annotations")
for arch, descriptor in sorted(images.items()):
    check_image(arch, descriptor)
    attached = [d for d in boms if json.loads(blob(d)).get("subject", {}).get("digest") == descriptor["digest"]]
    if report(len(attached) == 1, f"{arch}: one bill of materials in the index names the image as its subject"):
        check_bill_of_materials(arch, attached[0], descriptor)
report(len(boms) == len(images), "nothing else in the index", *[d["digest"] for d in boms])
sys.exit(1 if failed else 0)

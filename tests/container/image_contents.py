#!/usr/bin/env python3
"""Checks an OCI image layout of connserver without running it.

    image_contents.py OCI_DIR VERSION REVISION EPOCH EXTRACT_DIR

Follows index.json to the manifest, its config and its one layer, checks
every digest and size, what the layer holds (exactly the binary and the
licence, owned by root, dated EPOCH), and the config (numeric non-root
user, entry point, SIGTERM, port 3000, the org.opencontainers.image labels
with this VERSION, REVISION and EPOCH). Unpacks the layer's files into
EXTRACT_DIR for the binary's own checks. Prints PASS/FAIL per check and the
image's sizes; exits 1 when a check failed.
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


with open(os.path.join(oci, "oci-layout")) as f:
    report(json.load(f) == {"imageLayoutVersion": "1.0.0"}, "oci-layout names version 1.0.0")
with open(os.path.join(oci, "index.json")) as f:
    index = json.load(f)
manifests = index["manifests"]
report(len(manifests) == 1 and manifests[0]["annotations"]["org.opencontainers.image.ref.name"] == f"connserver:{version}",
       f"index.json holds one image, connserver:{version}")
manifest = json.loads(blob(manifests[0]))
config = json.loads(blob(manifest["config"]))
layers = manifest["layers"]
report(len(layers) == 1 and layers[0]["mediaType"] == "application/vnd.oci.image.layer.v1.tar+gzip",
       "one gzip layer")
layer = gzip.decompress(blob(layers[0]))
report(config["rootfs"] == {"type": "layers", "diff_ids": ["sha256:" + hashlib.sha256(layer).hexdigest()]},
       "the config's diff_id is the uncompressed layer's digest")

# The layer's contents.
entries = {}
size = 0
os.makedirs(extract, exist_ok=True)
with tarfile.open(fileobj=io.BytesIO(layer)) as tar:
    for member in tar.getmembers():
        name = member.name + ("/" if member.isdir() and not member.name.endswith("/") else "")
        entries[name] = ("dir" if member.isdir() else "file" if member.isfile() else "other", member.mode)
        size += member.size
        owned = member.uid == 0 and member.gid == 0 and member.mtime == epoch
        if not owned:
            report(False, f"{name} is owned by 0:0 and dated {epoch}", f"{member.uid}:{member.gid} {member.mtime}")
        if member.isfile():
            with open(os.path.join(extract, os.path.basename(member.name)), "wb") as f:
                f.write(tar.extractfile(member).read())
got = {k: (t, oct(m)) for k, (t, m) in entries.items()}
want = {k: (t, oct(m)) for k, (t, m) in EXPECTED_FILES.items()}
report(got == want, "the layer holds exactly the binary and the licence: no shell, no package manager, no libraries",
       *[f"{k} {v}" for k, v in sorted(got.items())])
print(f"INFO: image {layers[0]['size']} bytes compressed ({layers[0]['size'] / 1024:.0f} KiB), "
      f"{size} bytes of files ({size / 1024:.0f} KiB), manifest digest {manifests[0]['digest']}")

# The config.
c = config["config"]
user = c.get("User", "")
uid, _, gid = user.partition(":")
report(uid.isdigit() and int(uid) > 0 and gid.isdigit() and int(gid) > 0,
       "runs as a numeric non-root user and group by default", f"User {user!r}")
report(c.get("Entrypoint") == ["/usr/bin/connserver"] and not c.get("Cmd"), "entry point /usr/bin/connserver, no arguments")
report(c.get("StopSignal") == "SIGTERM", "STOPSIGNAL SIGTERM", f"StopSignal {c.get('StopSignal')!r}")
report(c.get("ExposedPorts") == {"3000/tcp": {}}, "exposes 3000/tcp")
report(config["os"] == "linux" and config["architecture"] in ("amd64", "arm64"), "linux image of this machine's architecture",
       f"{config['os']}/{config['architecture']}")
created = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(epoch))
labels = c.get("Labels", {})
want_labels = {
    "org.opencontainers.image.title": "connserver",
    "org.opencontainers.image.licenses": "Apache-2.0",
    "org.opencontainers.image.version": version,
    "org.opencontainers.image.revision": revision,
    "org.opencontainers.image.created": created,
}
report(all(labels.get(k) == v for k, v in want_labels.items()) and labels.get("org.opencontainers.image.description")
       and labels.get("org.opencontainers.image.source"),
       "the OCI labels: title, description, licenses Apache-2.0, version, revision (the commit), created, source",
       *[f"{k}={v}" for k, v in sorted(labels.items())])
report(manifest.get("annotations") == labels, "the manifest carries the same annotations")
report(config["created"] == created and all(h["created"] == created for h in config["history"]),
       "every date in the config is the commit's", f"created {config['created']}")
sys.exit(1 if failed else 0)

#!/usr/bin/env python3
"""Writes an OCI image layout of one layer from a root file system folder.

    oci_layout.py ROOTFS OUT --created EPOCH --tag TAG [--arch ARCH]
                  [--label KEY=VALUE ...] [--config-json JSON]

ROOTFS becomes the single layer. The labels, with
org.opencontainers.image.created added, go into the image config and, as
annotations, into the manifest. OUT receives oci-layout, index.json and
blobs/sha256/, and is replaced if it exists. The output depends on nothing
but the arguments and the files' contents, names and modes: every entry is
owned by 0:0, dated EPOCH, listed in name order, with no user or group
names, and gzip gets no name and no time. The same inputs give the same
bytes, and so the same manifest digest, which is printed on the last line.
"""

import argparse
import gzip
import hashlib
import io
import json
import os
import shutil
import stat
import sys
import tarfile
import time


def canonical_json(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def layer_tar(rootfs, epoch):
    """The uncompressed layer: rootfs's folders and regular files only."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for top, dirs, files in os.walk(rootfs):
            dirs.sort()
            for name in sorted(dirs) + sorted(files):
                path = os.path.join(top, name)
                rel = os.path.relpath(path, rootfs)
                st = os.lstat(path)
                info = tarfile.TarInfo(rel + "/" if stat.S_ISDIR(st.st_mode) else rel)
                info.mode = stat.S_IMODE(st.st_mode)
                info.mtime = epoch
                info.uid = info.gid = 0
                info.uname = info.gname = ""
                if stat.S_ISDIR(st.st_mode):
                    info.type = tarfile.DIRTYPE
                    tar.addfile(info)
                elif stat.S_ISREG(st.st_mode):
                    info.size = st.st_size
                    with open(path, "rb") as f:
                        tar.addfile(info, f)
                else:
                    sys.exit(f"{path}: only folders and regular files belong in the image")
    return out.getvalue()


def write_blob(out, data, media_type):
    digest = "sha256:" + hashlib.sha256(data).hexdigest()
    with open(os.path.join(out, "blobs", "sha256", digest[7:]), "wb") as f:
        f.write(data)
    return {"mediaType": media_type, "digest": digest, "size": len(data)}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("rootfs")
    parser.add_argument("out")
    parser.add_argument("--created", type=int, required=True, help="seconds since the epoch")
    parser.add_argument("--tag", required=True, help="org.opencontainers.image.ref.name in index.json")
    parser.add_argument("--arch", default="amd64")
    parser.add_argument("--label", action="append", default=[], metavar="KEY=VALUE")
    parser.add_argument("--config-json", default="{}", help="the image config's \"config\" object")
    parser.add_argument("--history", default="", help="created_by of the layer's history entry")
    args = parser.parse_args()

    created = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(args.created))
    labels = dict(item.split("=", 1) for item in args.label)
    labels["org.opencontainers.image.created"] = created

    if os.path.exists(args.out):
        shutil.rmtree(args.out)
    os.makedirs(os.path.join(args.out, "blobs", "sha256"))

    tar = layer_tar(args.rootfs, args.created)
    diff_id = "sha256:" + hashlib.sha256(tar).hexdigest()
    layer = write_blob(args.out, gzip.compress(tar, compresslevel=9, mtime=0),
                       "application/vnd.oci.image.layer.v1.tar+gzip")

    container_config = json.loads(args.config_json)
    container_config["Labels"] = labels
    config = write_blob(args.out, canonical_json({
        "created": created,
        "architecture": args.arch,
        "os": "linux",
        "config": container_config,
        "rootfs": {"type": "layers", "diff_ids": [diff_id]},
        "history": [{"created": created, "created_by": args.history}],
    }), "application/vnd.oci.image.config.v1+json")

    manifest = write_blob(args.out, canonical_json({
        "schemaVersion": 2,
        "mediaType": "application/vnd.oci.image.manifest.v1+json",
        "config": config,
        "layers": [layer],
        "annotations": labels,
    }), "application/vnd.oci.image.manifest.v1+json")
    manifest["platform"] = {"architecture": args.arch, "os": "linux"}
    manifest["annotations"] = {"org.opencontainers.image.ref.name": args.tag}

    with open(os.path.join(args.out, "index.json"), "wb") as f:
        f.write(canonical_json({
            "schemaVersion": 2,
            "mediaType": "application/vnd.oci.image.index.v1+json",
            "manifests": [manifest],
        }))
    with open(os.path.join(args.out, "oci-layout"), "wb") as f:
        f.write(canonical_json({"imageLayoutVersion": "1.0.0"}))
    print(manifest["digest"])


if __name__ == "__main__":
    main()

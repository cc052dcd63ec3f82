#!/usr/bin/env python3
"""Writes an OCI image layout holding one multi-platform image index.

    oci_layout.py OUT --created EPOCH --tag TAG
                  --platform ARCH ROOTFS BOM [--platform ARCH ROOTFS BOM ...]
                  [--label KEY=VALUE ...] [--config-json JSON] [--history TEXT]

Each ROOTFS becomes the single layer of a linux/ARCH image. The labels, with
org.opencontainers.image.created added, go into each image config and, as
annotations, into each manifest and the index. BOM, the image's bill of
materials (CycloneDX JSON), is attached to its image the way OCI image
format 1.1 attaches an artifact: a manifest of artifactType
application/vnd.cyclonedx+json, with the empty config, the document as its
one layer, and the image's manifest as its subject. The image index lists
the images (with their platforms) and the bills of materials (with their
artifactType); OUT/index.json names that index TAG
(org.opencontainers.image.ref.name). OUT receives oci-layout, index.json
and blobs/sha256/, and is replaced if it exists.

The output depends on nothing but the arguments and the files' contents,
names and modes: every entry is owned by 0:0, dated EPOCH, listed in name
order, with no user or group names, and gzip gets no name and no time. The
same inputs give the same bytes, and so the same digests, which are printed
one a line: "ARCH DIGEST" per image, "bom ARCH DIGEST" per bill of
materials' manifest, and "index DIGEST" last.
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

INDEX = "application/vnd.oci.image.index.v1+json"
MANIFEST = "application/vnd.oci.image.manifest.v1+json"
CYCLONEDX = "application/vnd.cyclonedx+json"
EMPTY = "application/vnd.oci.empty.v1+json"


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


def image(out, arch, rootfs, epoch, created, labels, container_config, history):
    """Writes one image's layer, config and manifest; returns the manifest's
    descriptor, with its platform."""
    tar = layer_tar(rootfs, epoch)
    diff_id = "sha256:" + hashlib.sha256(tar).hexdigest()
    layer = write_blob(out, gzip.compress(tar, compresslevel=9, mtime=0), "application/vnd.oci.image.layer.v1.tar+gzip")
    config = write_blob(out, canonical_json({
        "created": created,
        "architecture": arch,
        "os": "linux",
        "config": dict(container_config, Labels=labels),
        "rootfs": {"type": "layers", "diff_ids": [diff_id]},
        "history": [{"created": created, "created_by": history}],
    }), "application/vnd.oci.image.config.v1+json")
    manifest = write_blob(out, canonical_json({
        "schemaVersion": 2,
        "mediaType": MANIFEST,
        "config": config,
        "layers": [layer],
        "annotations": labels,
    }), MANIFEST)
    return dict(manifest, platform={"architecture": arch, "os": "linux"})


def bill_of_materials(out, bom_path, subject, created, title):
    """Writes the bill of materials and the artifact manifest that attaches
    it to subject; returns that manifest's descriptor, with its
    artifactType."""
    with open(bom_path, "rb") as f:
        document = write_blob(out, f.read(), CYCLONEDX)
    document["annotations"] = {"org.opencontainers.image.title": title}
    # The empty config OCI image format 1.1 gives artifacts that have none.
    empty = write_blob(out, b"{}", EMPTY)
    manifest = write_blob(out, canonical_json({
        "schemaVersion": 2,
        "mediaType": MANIFEST,
        "artifactType": CYCLONEDX,
        "config": dict(empty, data="e30="),
        "layers": [document],
        "subject": {k: subject[k] for k in ("mediaType", "digest", "size")},
        "annotations": {"org.opencontainers.image.created": created},
    }), MANIFEST)
    return dict(manifest, artifactType=CYCLONEDX)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("out")
    parser.add_argument("--created", type=int, required=True, help="seconds since the epoch")
    parser.add_argument("--tag", required=True, help="org.opencontainers.image.ref.name of the index in index.json")
    parser.add_argument("--platform", nargs=3, action="append", required=True, metavar=("ARCH", "ROOTFS", "BOM"))
    parser.add_argument("--label", action="append", default=[], metavar="KEY=VALUE")
    parser.add_argument("--config-json", default="{}", help="the image config's \"config\" object")
    parser.add_argument("--history", default="", help="created_by of the layer's history entry")
    args = parser.parse_args()

    created = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(args.created))
    labels = dict(item.split("=", 1) for item in args.label)
    labels["org.opencontainers.image.created"] = created
    container_config = json.loads(args.config_json)

    if os.path.exists(args.out):
        shutil.rmtree(args.out)
    os.makedirs(os.path.join(args.out, "blobs", "sha256"))

    images, boms = [], []
    for arch, rootfs, bom in args.platform:
        descriptor = image(args.out, arch, rootfs, args.created, created, labels, container_config, args.history)
        images.append(descriptor)
        print(arch, descriptor["digest"])
        name = args.tag.replace(":", "-")
        boms.append(bill_of_materials(args.out, bom, descriptor, created, f"{name}-linux-{arch}.cdx.json"))
        print("bom", arch, boms[-1]["digest"])

    # The images first: a client that picks by platform takes the first
    # match, and the bills of materials have none.
    index = write_blob(args.out, canonical_json({
        "schemaVersion": 2,
        "mediaType": INDEX,
        "manifests": images + boms,
        "annotations": labels,
    }), INDEX)
    index["annotations"] = {"org.opencontainers.image.ref.name": args.tag}
    with open(os.path.join(args.out, "index.json"), "wb") as f:
        f.write(canonical_json({"schemaVersion": 2, "mediaType": INDEX, "manifests": [index]}))
    with open(os.path.join(args.out, "oci-layout"), "wb") as f:
        f.write(canonical_json({"imageLayoutVersion": "1.0.0"}))
    print("index", index["digest"])


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes the bill of materials of one static connserver binary, as
CycloneDX 1.5 JSON.

    bill_of_materials.py BINARY MAP SOURCE_DIR --platform linux/ARCH
        --version V --revision R --created EPOCH --source URL OUT

MAP is the linker's map of BINARY (-Wl,-Map). Every file the link took
code from (each archive a member was included from, each object file
loaded) that is not under SOURCE_DIR is looked up in this machine's dpkg
database: the package that owns it, its version, its source package, and
the licence its /usr/share/doc/PACKAGE/copyright gives for what was linked.
A linked file no package owns is an error: the list is complete or there
is none. The program itself is the document's subject, with its version,
its commit, its licence and the SHA-256 of BINARY.

The output depends only on the arguments, the files and the dpkg database:
the same commit built on the same machine gives the same bytes.
"""

import argparse
import hashlib
import json
import os
import re
import subprocess
import sys
import time
import uuid


def linked_files(map_path):
    """{path as the linker gave it: members taken from it (0 for an object
    file loaded whole)}, for every input outside the build's own folder
    (relative paths there are the program's own archives and objects)."""
    taken = {}
    member = re.compile(r"^(/\S+\.a)\(([^)]+)\)")
    loaded = re.compile(r"^LOAD (/\S+\.o)$")
    with open(map_path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            m = member.match(line)
            if m:
                taken.setdefault(m.group(1), set()).add(m.group(2))
                continue
            m = loaded.match(line)
            if m:
                taken.setdefault(m.group(1), set())
    return {path: len(members) for path, members in taken.items()}


def owner(path):
    """The package owning path, as dpkg-query -S names it (with its
    architecture where it has one), or None. On a merged /usr the file may
    be registered under /lib rather than /usr/lib, or the other way round."""
    real = os.path.realpath(path)
    candidates = [os.path.normpath(path), real]
    for p in list(candidates):
        if p.startswith("/usr/"):
            candidates.append(p[4:])
        else:
            candidates.append("/usr" + p)
    for p in dict.fromkeys(candidates):
        r = subprocess.run(["dpkg-query", "-S", p], capture_output=True, text=True)
        for line in r.stdout.splitlines():
            name, _, file = line.partition(": ")
            if file == p and ", " not in name:
                return name
    return None


def package_fields(package):
    fields = ["Package", "Version", "Architecture", "source:Package", "source:Version", "Maintainer"]
    fmt = "\\t".join("${%s}" % f for f in fields) + "\\n"
    out = subprocess.run(["dpkg-query", "-W", "-f", fmt, package], capture_output=True, text=True, check=True).stdout
    return dict(zip(fields, out.rstrip("\n").split("\t")))


# --- licences ------------------------------------------------------------

# Debian's short licence names (copyright-format 1.0) as SPDX identifiers.
DEBIAN_SHORT = {"Apache-2.0": "Apache-2.0", "Artistic": "Artistic-1.0-Perl", "Expat": "MIT", "ISC": "ISC", "MIT": "MIT", "Zlib": "Zlib",
                "public-domain": "LicenseRef-public-domain"}


def spdx_from_short(name):
    """GPL-3+ -> GPL-3.0-or-later, "GPL-3+ with GCC-exception-3.1 exception"
    -> "GPL-3.0-or-later WITH GCC-exception-3.1"; an unknown name becomes a
    LicenseRef- of its own."""
    name = name.strip()
    m = re.fullmatch(r"(.+?)\s+with\s+(\S+?)(?:\s+exception)?", name, re.I)
    if m:
        return f"{spdx_from_short(m.group(1))} WITH {m.group(2)}"
    m = re.fullmatch(r"(L?GPL|AGPL|GFDL)-(\d(?:\.\d)?)(\+?)", name)
    if m:
        version = m.group(2) if "." in m.group(2) else m.group(2) + ".0"
        return f"{m.group(1)}-{version}-{'or-later' if m.group(3) else 'only'}"
    m = re.fullmatch(r"BSD-([1-4])-clause", name, re.I)
    if m:
        return f"BSD-{m.group(1)}-Clause"
    return DEBIAN_SHORT.get(name, "LicenseRef-" + re.sub(r"[^A-Za-z0-9.-]", "-", name))


def machine_readable_licences(text):
    """The License fields of a copyright-format 1.0 file's Files
    paragraphs, or None when the file is not in that format."""
    if not re.match(r"Format:\s*\S*copyright-format", text):
        return None
    names = []
    for paragraph in re.split(r"\n\s*\n", text):
        if re.search(r"^Files:", paragraph, re.M):
            m = re.search(r"^License:[ \t]*(.+)$", paragraph, re.M)
            if m:
                names.append(m.group(1))
    expressions = []
    for name in names:
        # "GPL-2+ or Artistic": Debian's or and and, as SPDX's.
        parts = re.split(r"\s+(or|and)\s+", name)
        e = " ".join(p.upper() if p in ("or", "and") else spdx_from_short(p) for p in parts)
        if e not in expressions:
            expressions.append(e)
    return expressions


GRANTS = [
    # (pattern on the paragraph with its white space made single, SPDX expression from the match)
    (re.compile(r"General Public License \(v(\d) or later\) with version (\d\.\d) of the GCC Runtime Library Exception"),
     lambda m: f"GPL-{m.group(1)}.0-or-later WITH GCC-exception-{m.group(2)}"),
    (re.compile(r"GNU (Lesser |Library )?General Public License,? as published by the Free Software Foundation;? "
                r"(?:either )?version (\d(?:\.\d)?)(,? (?:of the License,? )?or \(at your option\) any later version)?"),
     lambda m: "{}-{}-{}".format("LGPL" if m.group(1) else "GPL",
                                 m.group(2) if "." in m.group(2) else m.group(2) + ".0",
                                 "or-later" if m.group(3) else "only")),
]


def grant_of(block):
    flat = " ".join(block.split())
    for pattern, expression in GRANTS:
        m = pattern.search(flat)
        if m:
            return expression(m)
    return None


def prose_licence(text, libraries):
    """For a copyright file in free prose (glibc's and GCC's are): the grant
    of the paragraph that names one of the linked libraries (GCC's file
    lists its runtime libraries under their licence), else the file's first
    grant, which is the package's own ("Most of the GNU C library is under
    the following copyright")."""
    paragraphs = re.split(r"\n\s*\n", text)
    # A list that follows a paragraph ("The following runtime libraries are
    # licensed under ...:" then " - libgcc ...") belongs to it.
    blocks = []
    for p in paragraphs:
        if blocks and re.match(r"\s*- ", p):
            blocks[-1] += "\n" + p
        else:
            blocks.append(p)
    first = None
    for block in blocks:
        grant = grant_of(block)
        if not grant:
            continue
        first = first or grant
        if any(re.search(r"(?<![\w+-])" + re.escape(lib) + r"(?!\w)", block) for lib in libraries):
            return grant
    return first


def licence_expression(text, files):
    """The SPDX expression of a copyright file's text for the linked files
    (paths), or None when the reader recognises no licence in it. Each
    term appears once: a file of many paragraphs ("ISC", "ISC and
    LGPL-2.1+") gives "ISC AND LGPL-2.1-or-later"; a choice ("BSD-2-clause
    or GPL-2") stays one term, in parentheses among others."""
    expressions = machine_readable_licences(text)
    if expressions is None:
        # libstdc++.a -> libstdc++, libgcc_eh.a -> libgcc, libc.a -> libc
        libraries = {re.sub(r"(_eh|_s)?\.(a|o)$", "", os.path.basename(p)) for p in files}
        grant = prose_licence(text, libraries)
        expressions = [grant] if grant else []
    terms = []
    for e in expressions:
        for term in [e] if " OR " in e else e.split(" AND "):
            if term not in terms:
                terms.append(term)
    if not terms:
        return None
    return " AND ".join(f"({t})" if " OR " in t and len(terms) > 1 else t for t in terms)


def licence(package, files):
    """(SPDX expression, the copyright file it was read from, its SHA-256)."""
    path = f"/usr/share/doc/{package.split(':')[0]}/copyright"
    with open(path, "rb") as f:
        raw = f.read()
    expression = licence_expression(raw.decode("utf-8", errors="replace"), files)
    if expression is None:
        sys.exit(f"{path}: no licence this reader recognises; the bill of materials would be wrong")
    return expression, path, hashlib.sha256(raw).hexdigest()


# --- the document --------------------------------------------------------

def os_release():
    fields = {}
    with open("/etc/os-release") as f:
        for line in f:
            key, _, value = line.strip().partition("=")
            fields[key] = value.strip('"')
    return fields


def purl_escaped(text):
    """A package URL's name or version: every character but letters,
    digits and ".-_~" percent-encoded, so that libstdc++6 is libstdc%2B%2B6
    and 2.36-9+deb12u14 is 2.36-9%2Bdeb12u14 (a bare "+" reads as a space
    to many URL decoders)."""
    return re.sub(r"[^A-Za-z0-9.~_-]", lambda m: "%%%02X" % ord(m.group(0)), text)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binary")
    parser.add_argument("map")
    parser.add_argument("source_dir")
    parser.add_argument("out")
    parser.add_argument("--platform", required=True, help="linux/amd64, linux/arm64")
    parser.add_argument("--version", required=True)
    parser.add_argument("--revision", required=True)
    parser.add_argument("--created", type=int, required=True)
    parser.add_argument("--source", required=True)
    args = parser.parse_args()

    source_dir = os.path.realpath(args.source_dir)
    by_package = {}
    unowned = []
    for path, members in sorted(linked_files(args.map).items()):
        if os.path.realpath(path).startswith(source_dir + os.sep):
            continue
        package = owner(path)
        if package is None:
            unowned.append(path)
        else:
            by_package.setdefault(package, []).append((os.path.realpath(path), members))
    if unowned:
        sys.exit("linked, but owned by no package in the dpkg database: " + ", ".join(unowned))
    if not by_package:
        sys.exit(f"{args.map}: no library linked from the system: not the map of a static link")

    release = os_release()
    distro = f"{release.get('ID', 'debian')}-{release.get('VERSION_ID', '')}".rstrip("-")
    created = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(args.created))
    with open(args.binary, "rb") as f:
        binary_sha256 = hashlib.sha256(f.read()).hexdigest()

    components = []
    for package, files in sorted(by_package.items()):
        fields = package_fields(package)
        expression, copyright_path, copyright_sha256 = licence(package, [p for p, _ in files])
        name = fields["Package"]
        maintainer = re.match(r"\s*(.*?)\s*(?:<([^>]*)>)?\s*$", fields["Maintainer"])
        supplier = {"name": maintainer.group(1)}
        if maintainer.group(2):
            supplier["contact"] = [{"email": maintainer.group(2)}]
        components.append({
            "type": "library",
            "bom-ref": f"deb:{name}",
            "supplier": supplier,
            "name": name,
            "version": fields["Version"],
            "licenses": [{"expression": expression}],
            "purl": f"pkg:deb/{release.get('ID', 'debian')}/{purl_escaped(name)}@{purl_escaped(fields['Version'])}"
                    f"?arch={fields['Architecture']}&distro={distro}",
            "properties": [
                {"name": "debian:source", "value": f"{fields['source:Package']} {fields['source:Version']}"},
                {"name": "connserver:licence-read-from", "value": f"{copyright_path} sha256:{copyright_sha256}"},
            ] + [
                {"name": "connserver:linked", "value": f"{p} ({n} archive members)" if n else f"{p} (object file)"}
                for p, n in files
            ],
        })

    program = {
        "type": "application",
        "bom-ref": "connserver",
        "name": "connserver",
        "version": args.version,
        "description": "A small TCP connection server, linked statically: the libraries below are inside it",
        "licenses": [{"license": {"id": "Apache-2.0"}}],
        "hashes": [{"alg": "SHA-256", "content": binary_sha256}],
        "externalReferences": [{"type": "vcs", "url": args.source}],
        "pedigree": {"commits": [{"uid": args.revision, "url": args.source}]},
        "properties": [
            {"name": "connserver:path", "value": "/usr/bin/connserver"},
            {"name": "connserver:platform", "value": args.platform},
        ],
    }
    dpkg_version = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", "dpkg"],
                                  capture_output=True, text=True).stdout
    bom = {
        "bomFormat": "CycloneDX",
        "specVersion": "1.5",
        "serialNumber": "urn:uuid:" + str(uuid.uuid5(uuid.NAMESPACE_URL,
                                                     f"{args.source}@{args.revision}/{args.platform}/{binary_sha256}")),
        "version": 1,
        "metadata": {
            "timestamp": created,
            "lifecycles": [{"phase": "build"}],
            "tools": {"components": [
                {"type": "application", "name": "image/bill_of_materials.py", "version": args.version,
                 "description": "connserver's reader of the linker's map and the dpkg database"},
                {"type": "application", "name": "dpkg", "version": dpkg_version},
            ]},
            "component": program,
            "properties": [{"name": "connserver:build-machine", "value": release.get("PRETTY_NAME", distro)}],
        },
        "components": components,
        "dependencies": [{"ref": "connserver", "dependsOn": [c["bom-ref"] for c in components]}] +
                        [{"ref": c["bom-ref"], "dependsOn": []} for c in components],
    }
    with open(args.out, "w", encoding="utf-8") as f:
        json.dump(bom, f, indent=2, ensure_ascii=False)
        f.write("\n")
    for c in components:
        print(f"{c['name']} {c['version']}: {c['licenses'][0]['expression']}")


if __name__ == "__main__":
    main()

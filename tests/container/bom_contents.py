#!/usr/bin/env python3
"""Checks what an image's bill of materials says against the image and
this machine.

    bom_contents.py BOM ARCH BINARY VERSION REVISION COMPILER

BOM is the CycloneDX document attached to the linux/ARCH image, BINARY the
program taken from that image's layer, COMPILER the C++ compiler its build
used (c++ for amd64, aarch64-linux-gnu-g++ for arm64). Checks that the
document's subject is this program (name, VERSION, REVISION as its commit,
BINARY's SHA-256), and that the C library, the C++ library and GCC's
runtime library the compiler links statically (found with
-print-file-name, not from the document or the link map) are each listed
as the Debian package that owns them, at the version installed here, under
that package's URL (pkg:deb, percent-encoded), with the licence the
package grants the library under and no term of it repeated. Prints PASS/FAIL per check; exits 1 when one failed.
"""

import hashlib
import json
import os
import subprocess
import sys
import urllib.parse

bom_path, arch, binary, version, revision, compiler = sys.argv[1:7]
failed = 0


def report(ok, name, *why):
    global failed
    print(("PASS: " if ok else "FAIL: ") + f"{arch}: {name}")
    for line in why:
        print("      " + str(line))
    failed += 0 if ok else 1
    return ok


with open(bom_path) as f:
    bom = json.load(f)
with open(binary, "rb") as f:
    binary_sha256 = hashlib.sha256(f.read()).hexdigest()

program = bom.get("metadata", {}).get("component", {})
commits = [c.get("uid") for c in program.get("pedigree", {}).get("commits", [])]
hashes = {h.get("alg"): h.get("content") for h in program.get("hashes", [])}
report(bom.get("bomFormat") == "CycloneDX" and bom.get("specVersion") == "1.5", "CycloneDX 1.5")
report(program.get("name") == "connserver" and program.get("version") == version and commits == [revision]
       and hashes.get("SHA-256") == binary_sha256,
       f"the subject is connserver {version}, commit {revision}, the image's binary by its SHA-256",
       f"{program.get('name')} {program.get('version')} commits {commits}", f"SHA-256 {hashes.get('SHA-256')}",
       f"binary    {binary_sha256}")
platform = {p["name"]: p["value"] for p in program.get("properties", [])}.get("connserver:platform")
report(platform == f"linux/{arch}", f"it says linux/{arch}", f"platform {platform}")

components = {c["name"]: c for c in bom.get("components", [])}
listed = {d["ref"]: d.get("dependsOn", []) for d in bom.get("dependencies", [])}
release = {}
with open("/etc/os-release") as f:
    for line in f:
        key, _, value = line.strip().partition("=")
        release[key] = value.strip('"')
distro = f"{release.get('ID', 'debian')}-{release.get('VERSION_ID', '')}".rstrip("-")
# The licence each library's package grants it under, as one term of its
# expression: glibc's "version 2.1 of the License, or (at your option) any
# later version", GCC's runtime libraries' GPL 3 or later with the runtime
# library exception.
GRANTED = {"libc.a": "LGPL-2.1-or-later", "libstdc++.a": "GPL-3.0-or-later WITH GCC-exception-3.1",
           "libgcc.a": "GPL-3.0-or-later WITH GCC-exception-3.1"}
for library, granted in GRANTED.items():
    path = subprocess.run([compiler, "-print-file-name=" + library], capture_output=True, text=True).stdout.strip()
    real = os.path.realpath(path)
    owner = subprocess.run(["dpkg-query", "-S", real], capture_output=True, text=True).stdout.split(":")[0]
    if not report(bool(owner), f"{library} ({real}) belongs to a Debian package", owner or "dpkg-query -S found none"):
        continue
    installed, package_arch = subprocess.run(["dpkg-query", "-W", "-f", "${Version} ${Architecture}", owner],
                                             capture_output=True, text=True).stdout.split(" ")
    c = components.get(owner, {})
    licences = [l.get("expression") or l.get("license", {}).get("id") for l in c.get("licenses", [])]
    report(c.get("version") == installed and any(licences) and c.get("bom-ref") in listed.get("connserver", []),
           f"{library}: {owner} {installed} is listed, with its licence, as a part of the program",
           f"listed: {c.get('name')} {c.get('version')} {licences} {c.get('purl')}" if c else
           f"not listed; the document lists {sorted(components)}")
    if not c:
        continue
    # The binary package that owns the file (never its source package), every
    # character of name and version but letters, digits and ".-_~"
    # percent-encoded: a "+" as %2B.
    purl = (f"pkg:deb/{release.get('ID', 'debian')}/{urllib.parse.quote(owner, safe='')}"
            f"@{urllib.parse.quote(installed, safe='')}?arch={package_arch}&distro={distro}")
    report(c.get("purl") == purl, f"{library}: its package URL names {owner} {installed}",
           f"listed   {c.get('purl')}", f"expected {purl}")
    terms = [t for e in licences if e for t in e.split(" AND ")]
    repeated = sorted({t for t in terms if terms.count(t) > 1})
    report(granted in terms and not repeated, f"{library}: {owner}'s licence names {granted}, each term once",
           f"licence {licences}", *([f"repeated {repeated}"] if repeated else []))
sys.exit(1 if failed else 0)

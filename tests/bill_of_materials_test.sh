#!/usr/bin/env bash
# The image's bill of materials without the image: what
# image/bill_of_materials.py writes for a small static C++ program, checked
# by the container check's own tests/container/bom_contents.py (the
# binary packages' names, versions, package URLs and licences), and the
# licence reader on copyright files in the machine-readable format, which
# this machine's glibc may not have but Debian 13's has.
#
#   bash tests/bill_of_materials_test.sh SOURCE_DIR amd64|arm64|licences
#
# amd64 and arm64 link with the compiler the image's build uses for that
# architecture (c++ natively, aarch64-linux-gnu-g++ cross from amd64); a
# machine without it, without python3 or without dpkg skips, with the
# reason (exit 77).
set -uo pipefail

source_dir=${1:?usage: bill_of_materials_test.sh SOURCE_DIR amd64|arm64|licences}
what=${2:?usage: bill_of_materials_test.sh SOURCE_DIR amd64|arm64|licences}
skip() {
  echo "$0: Skipped"
  echo "$*"
  exit 77
}
command -v python3 >/dev/null 2>&1 || skip "no python3, which the bill of materials is written with"
work=$(mktemp -d "${TMPDIR:-/tmp}/bill-of-materials-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

if [[ $what == licences ]]; then
  # A copyright file in the machine-readable format, its paragraphs' terms
  # repeating and combining as glibc's do; and glibc's in prose, where the
  # package's own grant comes first and others follow.
  cat >"$work/machine-readable" <<'EOF'
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: GNU C Library

Files: *
Copyright: 1991-2024 Free Software Foundation, Inc.
License: LGPL-2.1+

Files: sunrpc/*
License: ISC and LGPL-2.1+

Files: inet/*
License: ISC

Files: sysdeps/x86_64/*
License: BSD-2-clause or GPL-2

Files: scripts/*
License: GPL-2+

Files: elf/*
License: LGPL-2.1+ and GPL-2+

License: LGPL-2.1+
 This library is free software.
EOF
  cat >"$work/prose" <<'EOF'
This is the Debian prepackaged version of the GNU C Library.

Most of the GNU C library is under the following copyright:

   The GNU C Library is free software; you can redistribute it and/or
   modify it under the terms of the GNU Lesser General Public
   License as published by the Free Software Foundation; either
   version 2.1 of the License, or (at your option) any later version.

Some of the programs built with it are under another:

   This program is free software; you can redistribute it and/or modify
   it under the terms of the GNU General Public License as published by
   the Free Software Foundation; either version 2 of the License, or
   (at your option) any later version.
EOF
  PYTHONPATH=$source_dir/image python3 - "$work" <<'EOF'
import sys
import bill_of_materials as bom

work = sys.argv[1]
cases = [
    ("machine-readable", "LGPL-2.1-or-later AND ISC AND (BSD-2-Clause OR GPL-2.0-only) AND GPL-2.0-or-later"),
    ("prose", "LGPL-2.1-or-later"),
]
failed = 0
for name, expected in cases:
    with open(f"{work}/{name}") as f:
        got = bom.licence_expression(f.read(), ["/usr/lib/x86_64-linux-gnu/libc.a"])
    ok = got == expected
    failed += not ok
    print(("PASS" if ok else "FAIL") + f": {name}: {got}" + ("" if ok else f"\n      expected {expected}"))
sys.exit(1 if failed else 0)
EOF
  exit
fi

command -v dpkg-query >/dev/null 2>&1 || skip "no dpkg-query: the bill of materials reads the dpkg database"
native=$(dpkg --print-architecture)
case $what in
  "$native") compiler=c++ ;;
  arm64) [[ $native == amd64 ]] || skip "no arm64 compiler known on $native"; compiler=aarch64-linux-gnu-g++ ;;
  *) skip "no $what compiler known on $native" ;;
esac
command -v "$compiler" >/dev/null 2>&1 ||
  skip "no $compiler, the $what image's compiler (Debian's crossbuild-essential-$what)"

# In the "source" folder, as the build's own objects are; what the link
# takes from the system is what the bill of materials lists.
mkdir -p "$work/src"
cat >"$work/src/program.cpp" <<'EOF'
#include <cstdio>
#include <stdexcept>
#include <string>

int main(int argc, char** argv) {
  try {
    if (argc > 2) {
      throw std::runtime_error(argv[1]);
    }
    std::puts(std::string(argv[0]).c_str());
  } catch (const std::exception& e) {
    std::puts(e.what());
  }
  return 0;
}
EOF
if ! "$compiler" -O1 -c "$work/src/program.cpp" -o "$work/src/program.o" ||
  ! "$compiler" -static "$work/src/program.o" -o "$work/src/program" -Wl,-Map="$work/src/program.map"; then
  echo "FAIL: $compiler could not link a static program"
  exit 1
fi
python3 "$source_dir/image/bill_of_materials.py" "$work/src/program" "$work/src/program.map" "$work/src" \
  "$work/bom.json" --platform "linux/$what" --version 9.8.7 --revision 0123abcd --created 0 \
  --source https://example.invalid/connserver || { echo "FAIL: bill_of_materials.py"; exit 1; }
python3 "$source_dir/tests/container/bom_contents.py" "$work/bom.json" "$what" "$work/src/program" 9.8.7 0123abcd \
  "$compiler"
status=$?

# An object from outside the source folder that no package owns: no bill
# of materials at all, rather than one that leaves it out.
mkdir -p "$work/elsewhere"
echo 'int elsewhere() { return 1; }' >"$work/elsewhere/extra.cpp"
if ! "$compiler" -c "$work/elsewhere/extra.cpp" -o "$work/elsewhere/extra.o" ||
  ! "$compiler" -static "$work/src/program.o" "$work/elsewhere/extra.o" -o "$work/src/program" \
    -Wl,-Map="$work/src/program.map"; then
  echo "FAIL: $compiler could not link a static program"
  exit 1
fi
rm -f "$work/bom.json"
if python3 "$source_dir/image/bill_of_materials.py" "$work/src/program" "$work/src/program.map" "$work/src" \
  "$work/bom.json" --platform "linux/$what" --version 9.8.7 --revision 0123abcd --created 0 \
  --source https://example.invalid/connserver >"$work/unowned.out" 2>&1; then
  echo "FAIL: $what: a linked object no package owns, and a bill of materials all the same"
  status=1
elif [[ -e $work/bom.json ]] || ! grep -qF "owned by no package in the dpkg database: $work/elsewhere/extra.o" "$work/unowned.out"; then
  echo "FAIL: $what: a linked object no package owns is not named as such:"
  sed 's/^/      /' "$work/unowned.out"
  status=1
else
  echo "PASS: $what: a linked object no package owns: no bill of materials, the object named"
fi
exit $status

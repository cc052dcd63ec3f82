#!/usr/bin/env python3
"""Seeds each fault of a list into the tree, one at a time, and runs the
project's checks on it: the release build, then the whole ctest suite
(the bill of materials and tools/dev checks are ctest tests too).

    python3 tests/mutants/run.py [--list FILE] [--preset PRESET] [--jobs N] [--match REGEX] [ID ...]

A fault is one line of the list (seeded_faults.tsv beside this file):
ID, FILE, the text to find in FILE (exactly once), the text that replaces
it, and a note, separated by tabs. "\\n", "\\t" and "\\\\" in the texts
stand for a newline, a tab and a backslash. A note that starts with "equivalent:" marks a fault
that no test can tell from the original; it is run all the same.

For each fault: caught (the build or a test failed: the first failures,
ctest stopping there), survived
(everything passed), or stale (its text is not in FILE exactly once).
The file is put back byte for byte after each run, whatever happens, and
the build is brought back to the tree at the end. Prints one line per
fault and a tally per area (the top folder of FILE, or FILE's folder
under platform/); exits 1 when a fault survived that is not equivalent.
Not part of ctest or CI: a campaign takes minutes.
"""

import argparse
import os
import re
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def unescape(text):
    return re.sub(r"\\([nt\\])", lambda m: {"n": "\n", "t": "\t", "\\": "\\"}[m.group(1)], text)


def read_list(path):
    faults = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            fields = line.split("\t")
            if len(fields) < 4:
                sys.exit(f"{path}:{number}: want ID, FILE, FIND, REPLACE[, NOTE] separated by tabs")
            faults.append({"id": fields[0], "file": fields[1], "find": unescape(fields[2]),
                           "replace": unescape(fields[3]), "note": fields[4] if len(fields) > 4 else "",
                           "line": number})
    ids = [f["id"] for f in faults]
    repeated = {i for i in ids if ids.count(i) > 1}
    if repeated:
        sys.exit(f"{path}: ids used twice: {sorted(repeated)}")
    return faults


def area(path):
    parts = path.split("/")
    if parts[0] == "platform" and len(parts) > 2:
        return "/".join(parts[:2])
    return parts[0] if len(parts) > 1 else path


def run(command, timeout):
    start = time.monotonic()
    try:
        r = subprocess.run(command, cwd=ROOT, capture_output=True, text=True, timeout=timeout)
        return r.returncode, r.stdout + r.stderr, time.monotonic() - start
    except subprocess.TimeoutExpired as e:
        out = (e.stdout or b"").decode(errors="replace") if isinstance(e.stdout, bytes) else (e.stdout or "")
        return -1, out + f"\n(timed out after {timeout} s)", time.monotonic() - start


def failed_tests(ctest_output):
    names = re.findall(r"^\s*\d+ - (\S+).*\((Failed|Timeout|SEGFAULT|Subprocess aborted|Child aborted|"
                       r"Exception|Not Run)\)", ctest_output, re.M)
    return [f"{n} ({why})" if why != "Failed" else n for n, why in names]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--list", default=os.path.join(HERE, "seeded_faults.tsv"))
    parser.add_argument("--preset", default="release")
    parser.add_argument("--jobs", default="6")
    parser.add_argument("--match", help="only the faults whose id matches this regular expression")
    parser.add_argument("ids", nargs="*")
    args = parser.parse_args()

    faults = read_list(args.list)
    if args.ids:
        unknown = set(args.ids) - {f["id"] for f in faults}
        if unknown:
            sys.exit(f"no such fault: {sorted(unknown)}")
        faults = [f for f in faults if f["id"] in args.ids]
    if args.match:
        faults = [f for f in faults if re.search(args.match, f["id"])]

    build = ["cmake", "--build", "--preset", args.preset, "-j", args.jobs]
    ctest = ["ctest", "--preset", args.preset, "-j", args.jobs]
    # On a fault, the first failure is enough: a fault that hangs the
    # server would otherwise run every end-to-end test to its timeout.
    ctest_fault = ctest + ["--stop-on-failure"]
    # A signal still puts the file back (the finally below).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

    rc, out, _ = run(build, 1800)
    if rc != 0:
        sys.exit("the unmodified tree does not build:\n" + out[-3000:])
    # A test that fails on the unmodified tree and passes when run again is
    # flaky under this load: a fault it alone fails on is run again too.
    flaky = set()
    rc, out, _ = run(ctest, 1800)
    for _ in range(2):
        if rc == 0:
            break
        flaky.update(re.sub(r" \(.*\)$", "", t) for t in failed_tests(out))
        rc, out, _ = run(ctest + ["--rerun-failed"], 1800)
    if rc != 0:
        sys.exit("the unmodified tree fails its tests: " + ", ".join(failed_tests(out)))
    if flaky:
        print("flaky on the unmodified tree (passed when run again): " + ", ".join(sorted(flaky)), flush=True)

    results = []
    for fault in faults:
        path = os.path.join(ROOT, fault["file"])
        with open(path, "rb") as f:
            original = f.read()
        text = original.decode("utf-8")
        where = fault["file"]
        if text.count(fault["find"]) != 1:
            outcome, by, seconds = "stale", f"found {text.count(fault['find'])} times", 0.0
        else:
            where += ":%d" % (text[:text.index(fault["find"])].count("\n") + 1)
            try:
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text.replace(fault["find"], fault["replace"], 1))
                rc, out, seconds = run(build, 1800)
                if rc != 0:
                    outcome, by = "caught", "the build"
                else:
                    rc, out, tested = run(ctest_fault, 1800)
                    seconds += tested
                    failed = failed_tests(out)
                    if rc != 0 and failed and {re.sub(r" \(.*\)$", "", t) for t in failed} <= flaky:
                        rc, out, tested = run(ctest + ["--rerun-failed"], 1800)
                        seconds += tested
                        failed = [f"{t} (flaky, failed again)" for t in failed_tests(out)]
                    outcome = "caught" if rc != 0 else "survived"
                    by = ", ".join(failed[:4]) + (f" and {len(failed) - 4} more" if len(failed) > 4 else "") \
                        if failed else ("ctest status %d" % rc if rc else "")
            finally:
                with open(path, "wb") as f:
                    f.write(original)
        equivalent = fault["note"].startswith("equivalent:")
        if outcome == "survived" and equivalent:
            outcome = "equivalent"
        results.append((fault, outcome))
        print(f"{outcome:10} {fault['id']:28} {where} ({seconds:.0f} s) {by}".rstrip(), flush=True)

    run(build, 1800)
    tally = {}
    for fault, outcome in results:
        tally.setdefault(area(fault["file"]), {}).setdefault(outcome, 0)
        tally[area(fault["file"])][outcome] += 1
    print()
    print(f"{'area':24} caught survived equivalent stale")
    for name, counts in sorted(tally.items()):
        print(f"{name:24} {counts.get('caught', 0):6} {counts.get('survived', 0):8} {counts.get('equivalent', 0):10} "
              f"{counts.get('stale', 0):5}")
    caught = sum(1 for _, o in results if o == "caught")
    counted = sum(1 for _, o in results if o in ("caught", "survived"))
    if counted:
        print(f"caught {caught} of {counted} ({100 * caught // counted}%), equivalent ones aside")
    sys.exit(1 if any(o in ("survived", "stale") for _, o in results) else 0)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Runs the program from an image's layer on this machine, directly or
under an emulator, and checks that it serves and stops as it must.

    binary_run.py LABEL BINARY [EMULATOR...]

Runs inside a network namespace of its own (check.sh starts it under
"unshare --net"): brings up loopback, starts BINARY (through EMULATOR when
given, e.g. qemu-aarch64-static; with binfmt_misc registered, directly),
connects an IPv4 and an IPv6 client, each of which the server must close
without a byte, then sends SIGTERM. Checks the creation line on standard
output, one line per client naming its address and port, exactly one
shutdown line, last, and exit status 0. Prints PASS/FAIL per check and the
start and stop times as INFO lines; exits 1 when a check failed.
"""

import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

label, binary, emulator = sys.argv[1], sys.argv[2], sys.argv[3:]
TS = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}"
CREATION = "Server created on address: localhost:3000\n"
SHUTDOWN = re.compile(rf"^{TS} Gracefully shutting down the server$")
failed = 0


def report(ok, name, *why):
    global failed
    print(("PASS: " if ok else "FAIL: ") + f"{label}: {name}", flush=True)
    for line in why:
        print("      " + str(line), flush=True)
    failed += 0 if ok else 1
    return ok


def client(host, bound):
    """Connects (retrying while nothing listens, up to bound seconds) and
    waits for the server to close; returns the client's port."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    deadline = time.monotonic() + bound
    while True:
        with socket.socket(family, socket.SOCK_STREAM) as c:
            c.settimeout(10)
            try:
                c.connect((host, 3000))
            except ConnectionRefusedError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.005)
                continue
            port = c.getsockname()[1]
            data = c.recv(1)
            if data:
                raise RuntimeError(f"received {data!r}")
            return port


subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
    start = time.monotonic()
    server = subprocess.Popen([*emulator, binary], stdin=subprocess.DEVNULL, stdout=out, stderr=err)
    want = []
    try:
        for host, logged in (("127.0.0.1", "127.0.0.1"), ("::1", "[::1]")):
            try:
                want.append(f"{logged}:{client(host, 30)}")
                if len(want) == 1:
                    print(f"INFO: {label}: start to the first client served: {(time.monotonic() - start) * 1000:.0f} ms")
                report(True, f"a {host} client is served and closed")
            except (OSError, RuntimeError) as e:
                report(False, f"a {host} client is served and closed", str(e))
        # The clients' lines are written before the server closes them, but
        # by the log's own thread: wait for them before the stop.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            err.seek(0)
            if err.read().count("Got new connection") >= len(want):
                break
            time.sleep(0.01)
        begin = time.monotonic()
        server.send_signal(signal.SIGTERM)
        code = server.wait(timeout=30)
        took = time.monotonic() - begin
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()
    print(f"INFO: {label}: SIGTERM to exit: {took * 1000:.0f} ms")
    out.seek(0)
    err.seek(0)
    stdout, lines = out.read(), err.read().splitlines()
report(code == 0, "exit status 0 after SIGTERM", f"status {code}")
report(stdout == CREATION, "stdout is exactly the creation line", repr(stdout[:200]))
got = [m.group(1) for m in (re.match(rf"^{TS} Got new connection from (\S+)$", line) for line in lines) if m]
report(sorted(got) == sorted(want), "one line per client, naming its address and port", f"logged {got}", f"clients {want}")
report(sum(bool(SHUTDOWN.match(line)) for line in lines) == 1 and bool(lines) and SHUTDOWN.match(lines[-1]),
       "exactly one shutdown line, last on stderr", *lines[-4:])
report(len(lines) == len(want) + 1, "nothing else on stderr", f"{len(lines)} lines")
report(took < 2, "stops within 2 s of SIGTERM", f"{took * 1000:.0f} ms")
sys.exit(1 if failed else 0)

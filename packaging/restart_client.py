"""A steady client for restart checks: one new connection to port 3000 on
loopback about every millisecond, IPv4 and IPv6 in turn, each waiting (in
the listen backlog, if it must) until the server closes it.

    python3 restart_client.py STOP_FILE OUT_FILE [MAX_SECONDS]

Runs until STOP_FILE exists (or MAX_SECONDS, 120 by default, pass), then
gives the connections still open 10 s to be closed. Writes to OUT_FILE one
line per connection, "<outcome> <host>:<port>", where outcome is closed
(the server's orderly close, nothing sent), refused, reset, data, error or
unfinished; and prints the count of each on standard output as
"outcome=count" words.
"""

import errno
import os
import selectors
import socket
import sys
import time

stop_file, out_file = sys.argv[1], sys.argv[2]
max_seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 120.0
targets = ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1"))

sel = selectors.DefaultSelector()
results = []  # [outcome, host, port]


def finish(sock, record, outcome):
    record[0] = outcome
    try:
        sel.unregister(sock)
    except (KeyError, ValueError):
        pass
    sock.close()


def started(sock, record):
    """The handshake is done: note the source port and wait for the close."""
    record[2] = sock.getsockname()[1]
    sel.register(sock, selectors.EVENT_READ, record)


def on_event(sock, record, mask):
    if record[2] == 0:
        # A connect that was still in progress has ended.
        err = sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
        sel.unregister(sock)
        if err != 0:
            finish(sock, record, outcome_of(err))
            return
        started(sock, record)
        return
    try:
        data = sock.recv(1)
    except ConnectionResetError:
        finish(sock, record, "reset")
        return
    except OSError:
        finish(sock, record, "error")
        return
    finish(sock, record, "closed" if not data else "data")


def outcome_of(err):
    if err == errno.ECONNREFUSED:
        return "refused"
    if err == errno.ECONNRESET:
        return "reset"
    return "error"


def connect(i):
    family, host = targets[i % 2]
    record = ["unfinished", host, 0]
    results.append(record)
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setblocking(False)
    err = sock.connect_ex((host, 3000))
    if err == 0:
        started(sock, record)
    elif err in (errno.EINPROGRESS, errno.EAGAIN):
        sel.register(sock, selectors.EVENT_WRITE, record)
    else:
        finish(sock, record, outcome_of(err))


def pump(timeout):
    for key, mask in sel.select(timeout):
        on_event(key.fileobj, key.data, mask)


start = time.monotonic()
next_at = start
i = 0
while not os.path.exists(stop_file) and time.monotonic() - start < max_seconds:
    now = time.monotonic()
    if now >= next_at:
        connect(i)
        i += 1
        next_at += 0.001
        if next_at < now:
            next_at = now + 0.001
    pump(max(0.0, next_at - time.monotonic()))
deadline = time.monotonic() + 10
while sel.get_map() and time.monotonic() < deadline:
    pump(0.1)
for key in list(sel.get_map().values()):
    finish(key.fileobj, key.data, "unfinished")

counts = {}
with open(out_file, "w") as out:
    for outcome, host, port in results:
        counts[outcome] = counts.get(outcome, 0) + 1
        host_text = "[%s]" % host if ":" in host else host
        out.write("%s %s:%d\n" % (outcome, host_text, port))
print(" ".join("%s=%d" % (k, counts.get(k, 0))
               for k in ("closed", "refused", "reset", "data", "error", "unfinished")),
      "total=%d" % len(results))

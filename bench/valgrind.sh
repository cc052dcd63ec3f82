#!/usr/bin/env bash
# Runs the debug binary under valgrind's memcheck while it serves a few
# hundred clients and shuts down on SIGTERM. Fails on any memory error, on
# any definite or indirect leak, and unless the server exits with status 0.
# Objects main keeps for the whole process are "still reachable": expected.
set -euo pipefail
cd "$(dirname "$0")/.."
clients=${1:-300}
build=build/debug

cmake --preset debug >/dev/null
cmake --build "$build" -j "$(nproc)" --target connserver >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

unshare --net bash -s "$build/bin/connserver" "$work" "$clients" <<'INNER'
set -euo pipefail
binary=$1 work=$2 clients=$3
ip link set lo up
valgrind --tool=memcheck --leak-check=full --errors-for-leak-kinds=definite,indirect \
  --show-leak-kinds=definite,indirect --error-exitcode=99 --log-file="$work/valgrind.log" \
  "$binary" >"$work/stdout" 2>"$work/stderr" &
pid=$!
for _ in $(seq 1 300); do   # up to 30 s for valgrind to start the server
  grep -q ':0BB8 0\{32\}:0000 0A' /proc/net/tcp6 2>/dev/null && break
  sleep 0.1
done
python3 - "$clients" <<'PY'
import socket, sys
for i in range(int(sys.argv[1])):
    family, host = (socket.AF_INET6, "::1") if i % 2 else (socket.AF_INET, "127.0.0.1")
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(10)
    s.connect((host, 3000))
    assert s.recv(1) == b"", "the server sent data"
    s.close()
PY
for _ in $(seq 1 200); do   # the handler may still be logging the last ones
  [ "$(grep -c 'Got new connection from' "$work/stderr")" -ge "$clients" ] && break
  sleep 0.05
done
kill -TERM "$pid"
for _ in $(seq 1 600); do   # up to 60 s: a shutdown that hangs must not hold CI
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
  echo "still running 60 s after SIGTERM"
  kill -KILL "$pid"
  exit 1
fi
status=0
wait "$pid" || status=$?
logged=$(grep -c 'Got new connection from' "$work/stderr" || true)
echo "exit status $status, $logged of $clients connections logged"
grep -E 'ERROR SUMMARY|definitely lost|indirectly lost|still reachable' "$work/valgrind.log" | sed 's/^==[0-9]*== */  /'
if [ "$status" -ne 0 ] || [ "$logged" -ne "$clients" ]; then
  cat "$work/valgrind.log"
  exit 1
fi
grep -q 'ERROR SUMMARY: 0 errors' "$work/valgrind.log"
INNER
echo "valgrind: clean"

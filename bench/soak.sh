#!/usr/bin/env bash
# Soak: runs the release server under a long, bounded stream of connections
# and fails if it loses one or grows while it serves.
#
#   bench/soak.sh [CONNECTIONS] [SECONDS]     # defaults: 1000000 180
#
# Drives CONNECTIONS connections (or as many as fit in about SECONDS) at
# the server with bench/load_client, in rounds that alternate IPv4 and
# IPv6, while sampling the server's VmRSS and open descriptors once a
# second. Reports first, after-warm-up, last and largest RSS and
# descriptor counts, the connections served and the rate, then stops the
# server with SIGTERM. Fails when
#   - any connection failed, or the number of log lines differs from the
#     number of connections the clients saw closed;
#   - RSS grew after the warm-up by more than RSS_TOLERANCE_KIB (default
#     1024) or open descriptors by more than the three connections the
#     server holds at most (accept loop, queue, handler);
#   - the server did not exit 0 with one shutdown line.
#
# Settings (environment): CONCURRENCY=64 CLIENT_THREADS=4
#   RSS_TOLERANCE_KIB=1024 BUILD_DIR=build/release SKIP_BUILD=1 KEEP=1 (keep
#   the work folder). Needs root: the server runs in a network namespace of
#   its own, and every connection goes to its loopback.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)

if [[ ${1:-} != --inside ]]; then
  CONNECTIONS=${1:-1000000}
  SECONDS_LIMIT=${2:-180}
  [[ $CONNECTIONS =~ ^[1-9][0-9]*$ && $SECONDS_LIMIT =~ ^[1-9][0-9]*$ ]] || {
    echo "usage: $0 [CONNECTIONS] [SECONDS]" >&2
    exit 2
  }
  if [[ $(id -u) -ne 0 ]]; then
    echo "soak: needs root for a network namespace" >&2
    exit 1
  fi
  BUILD_DIR=${BUILD_DIR:-$root/build/release}
  if [[ -z ${SKIP_BUILD:-} ]]; then
    echo "== building the release server"
    (cd "$root" && cmake --preset release >/dev/null && cmake --build "$BUILD_DIR" -j "$(nproc)" --target connserver)
  fi
  work=$(mktemp -d /tmp/connserver-soak.XXXXXX)
  if [[ -z ${KEEP:-} ]]; then
    trap 'rm -rf "$work"' EXIT
  else
    echo "soak: keeping $work"
  fi
  # The load client needs nothing but the C++ library; built here so that
  # the soak does not depend on how the benchmarks are configured.
  "${CXX:-g++}" -std=c++20 -O2 -pthread -o "$work/load_client" "$here/load_client.cpp"
  status=0
  unshare --net bash "$0" --inside "$BUILD_DIR/bin/connserver" "$work" "$CONNECTIONS" "$SECONDS_LIMIT" || status=$?
  exit "$status"
fi

# ---------------------------------------------------------------------------
# Inside the namespace.
server_bin=$2 work=$3 CONNECTIONS=$4 SECONDS_LIMIT=$5
CONCURRENCY=${CONCURRENCY:-64}
CLIENT_THREADS=${CLIENT_THREADS:-4}
RSS_TOLERANCE_KIB=${RSS_TOLERANCE_KIB:-1024}
FD_TOLERANCE=3

ip link set lo up
# Room for a long run in this namespace only: the server closes first, so
# its side keeps every connection in TIME-WAIT for a minute.
sysctl -qw net.ipv4.ip_local_port_range="10000 65000"
sysctl -qw net.ipv4.tcp_max_tw_buckets=2000000

server_pid=
sampler_pid=
cleanup() {
  if [[ -n $sampler_pid ]]; then kill "$sampler_pid" 2>/dev/null || true; fi
  if [[ -n $server_pid ]] && kill -0 "$server_pid" 2>/dev/null; then
    kill -KILL "$server_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

"$server_bin" >"$work/stdout" 2>"$work/stderr" &
server_pid=$!
for _ in $(seq 1000); do
  grep -qE ':0BB8 [0-9A-F]+:0000 0A' /proc/net/tcp6 /proc/net/tcp 2>/dev/null && break
  sleep 0.01
done
grep -qE ':0BB8 [0-9A-F]+:0000 0A' /proc/net/tcp6 /proc/net/tcp || {
  echo "soak: FAIL: the server is not listening" >&2
  cat "$work/stderr" >&2
  exit 1
}

# One line a second: seconds since start, VmRSS in KiB, open descriptors.
start_ns=$(date +%s%N)
(
  while kill -0 "$server_pid" 2>/dev/null; do
    rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$server_pid/status" 2>/dev/null || true)
    fds=$(find "/proc/$server_pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
    [[ -n $rss ]] && echo "$((($(date +%s%N) - start_ns) / 1000000)) $rss $fds"
    sleep 1
  done
) >"$work/samples" &
sampler_pid=$!
# The first sample shows the server idle, before any client.
for _ in $(seq 500); do
  [[ -s $work/samples ]] && break
  sleep 0.01
done

# Rounds of about five seconds each, so that the run ends close to
# SECONDS_LIMIT without cutting a round short; a round's own bound keeps a
# stuck server from holding the soak up.
served=0 failed=0 round=0 rate=0
deadline=$((start_ns / 1000000 + SECONDS_LIMIT * 1000))
while ((served + failed < CONNECTIONS)); do
  now=$(($(date +%s%N) / 1000000))
  ((now < deadline)) || break
  size=$((rate > 0 ? rate * 5 : 20000))
  ((size >= 5000)) || size=5000
  left=$((CONNECTIONS - served - failed))
  ((size <= left)) || size=$left
  family=--ipv4
  ((round % 2 == 0)) || family=--ipv6
  result=$("$work/load_client" "$family" -n "$size" -c "$CONCURRENCY" -t "$CLIENT_THREADS" \
    --max-seconds 60 --timeout-ms 10000 --quiet) || true
  ok=$(grep -o '"ok":[0-9]*' <<<"$result" | cut -d: -f2)
  bad=$(grep -o '"failed":[0-9]*' <<<"$result" | cut -d: -f2)
  rate=$(grep -o '"conn_per_s":[0-9]*' <<<"$result" | cut -d: -f2)
  if [[ -z $ok || -z $bad ]]; then
    echo "soak: FAIL: the load client reported nothing in round $round" >&2
    exit 1
  fi
  served=$((served + ok)) failed=$((failed + bad)) round=$((round + 1))
  if ((bad > 0)); then
    echo "soak: round $round: $result" >&2
  fi
done
elapsed_ms=$((($(date +%s%N) - start_ns) / 1000000))
sleep 1.5 # a last sample with the server idle again

kill -TERM "$server_pid"
exit_status=0
for _ in $(seq 1000); do
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.01
done
if kill -0 "$server_pid" 2>/dev/null; then
  echo "soak: FAIL: still running 10 s after SIGTERM" >&2
  exit 1
fi
wait "$server_pid" || exit_status=$?
server_pid=
kill "$sampler_pid" 2>/dev/null || true
wait "$sampler_pid" 2>/dev/null || true
sampler_pid=

logged=$(grep -c ' Got new connection from ' "$work/stderr" || true)
shutdowns=$(grep -c ' Gracefully shutting down the server$' "$work/stderr" || true)
other=$(grep -vc -e ' Got new connection from ' -e ' Gracefully shutting down the server$' "$work/stderr" || true)

# Warm-up: the first tenth of the run, at least 5 s and at most 30 s, but
# never more than half of a short run.
warm_ms=$((elapsed_ms / 10))
((warm_ms >= 5000)) || warm_ms=5000
((warm_ms <= 30000)) || warm_ms=30000
((warm_ms <= elapsed_ms / 2)) || warm_ms=$((elapsed_ms / 2))
read -r first_rss first_fds < <(awk 'NR == 1 {print $2, $3}' "$work/samples") || true
read -r warm_rss warm_fds < <(awk -v w="$warm_ms" '$1 >= w {print $2, $3; exit}' "$work/samples") || true
read -r last_rss last_fds < <(tail -n 1 "$work/samples" | awk '{print $2, $3}') || true
read -r max_rss max_fds < <(awk 'BEGIN {r = 0; f = 0} {if ($2 > r) r = $2; if ($3 > f) f = $3} END {print r, f}' "$work/samples") || true
read -r late_rss late_fds < <(awk -v w="$warm_ms" 'BEGIN {r = 0; f = 0} $1 >= w {if ($2 > r) r = $2; if ($3 > f) f = $3} END {print r, f}' "$work/samples") || true
warm_rss=${warm_rss:-$last_rss} warm_fds=${warm_fds:-$last_fds}
samples=$(wc -l <"$work/samples")
rate_total=$((served * 1000 / (elapsed_ms > 0 ? elapsed_ms : 1)))

echo "== soak: $served connections served in $((elapsed_ms / 1000)).$((elapsed_ms % 1000 / 100)) s ($rate_total/s, $round rounds, concurrency $CONCURRENCY), $failed failed"
echo "   log lines: $logged connections, $shutdowns shutdown, $other other; exit status $exit_status"
echo "   RSS KiB:  first $first_rss  after warm-up ($((warm_ms / 1000)) s) $warm_rss  last $last_rss  max $max_rss  max after warm-up $late_rss"
echo "   open fds: first $first_fds  after warm-up $warm_fds  last $last_fds  max $max_fds  max after warm-up $late_fds"
echo "   $samples samples"

verdict=0
fail() {
  echo "soak: FAIL: $*" >&2
  verdict=1
}
((failed == 0)) || fail "$failed connections failed"
((served > 0)) || fail "no connection was served"
((logged == served)) || fail "$logged connection lines for $served connections"
((shutdowns == 1)) || fail "$shutdowns shutdown lines"
((other == 0)) || fail "$other unexpected lines: $(grep -v -e ' Got new connection from ' -e ' Gracefully shutting down the server$' "$work/stderr" | head -n 3)"
((exit_status == 0)) || fail "exit status $exit_status"
((late_rss <= warm_rss + RSS_TOLERANCE_KIB)) || fail "RSS grew from $warm_rss to $late_rss KiB after the warm-up"
((late_fds <= warm_fds + FD_TOLERANCE)) || fail "open descriptors grew from $warm_fds to $late_fds after the warm-up"
((last_fds <= first_fds)) || fail "$last_fds descriptors open when idle again, $first_fds at the start"
if ((verdict == 0)); then
  echo "soak: PASS"
fi
exit "$verdict"

#!/usr/bin/env bash
# Counts the wake-ups of N servers sharing one listening socket (handed
# over by bench/share_socket), per connection: the returns of the wait
# (poll or epoll_wait), the accept4 calls that found nothing (EAGAIN), all
# accept4 calls, and the servers' CPU time, counted by the kernel's
# tracepoints (perf stat, inherited by every server process), on loopback
# in a private network namespace.
#
#   WAYS="poll=build/variants/connserver-poll epoll=build/release/bin/connserver" bench/wakeups.sh
#
# Settings (environment):
#   WAYS="name=binary ..."   the server builds to compare (default: the built connserver alone)
#   NS="2 3 4"               servers (one CPU each: CPUs 0 to N-1)
#   CONCURRENCY="16 128"     ROUNDS=5   N=30000 (connections a run, after WARMUP=5000)
#   STDERR="file pipe"       the servers' standard error
#   CLIENT_CPUS=8-14 CLIENT_THREADS=7
#   BUILD_DIR=build/release  RESULTS=bench/RESULTS-wakeups.md
# The counts include the warm-up; the rate is the measured run's alone.
# The tracepoints slow every system call of the servers a little, so the
# rates here are only for reading the counts beside: compare.sh measures
# throughput.
#
# Needs root (network namespaces) and perf with the syscalls tracepoints.
# Only loopback is used, and every load run is bounded in count and time.

set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$root/build/release}
bin=$BUILD_DIR/bin
WAYS=${WAYS:-"connserver=$bin/connserver"}
NS=${NS:-"2 3 4"}
CONCURRENCY=${CONCURRENCY:-"16 128"}
ROUNDS=${ROUNDS:-5}
N=${N:-30000}
WARMUP=${WARMUP:-5000}
STDERR=${STDERR:-"file pipe"}
CLIENT_CPUS=${CLIENT_CPUS:-8-14}
CLIENT_THREADS=${CLIENT_THREADS:-7}
RESULTS=${RESULTS:-$here/RESULTS-wakeups.md}

events=(-e task-clock -e syscalls:sys_exit_accept4 -e syscalls:sys_exit_accept4 --filter 'ret == -11'
  -e syscalls:sys_exit_poll -e syscalls:sys_exit_epoll_wait)

# Inside a namespace: one run of N servers of one build.
#   wakeups.sh --run BINARY N C STDERR OUTFILE
if [[ ${1:-} == --run ]]; then
  binary=$2 n=$3 c=$4 kind=$5 out=$6
  ip link set lo up
  sysctl -qw net.ipv4.ip_local_port_range="10000 65000"
  sysctl -qw net.ipv4.tcp_max_tw_buckets=1048576
  tmp=$(mktemp -d /tmp/connserver-wakeups.XXXXXX)
  trap 'rm -rf "$tmp"' EXIT
  if [[ $kind == pipe ]]; then
    coproc READER { exec taskset -c "$CLIENT_CPUS" cat >"$tmp/stderr"; }
    exec {log}>&"${READER[1]}"
    eval "exec ${READER[1]}>&- ${READER[0]}<&-"
  else
    exec {log}>>"$tmp/stderr"
  fi
  perf stat -x, -o "$tmp/perf" "${events[@]}" -- \
    taskset -c "0-$((n - 1))" "$bin/share_socket" "$n" "$binary" 2>&"$log" >/dev/null {log}>&- &
  perf_pid=$!
  exec {log}>&-
  for _ in $(seq 250); do
    ss -Hltn 'sport = :3000' | grep -q . && break
    sleep 0.02
  done
  client() { taskset -c "$CLIENT_CPUS" "$bin/load_client" -c "$c" -t "$CLIENT_THREADS" --max-seconds 60 --quiet "$@"; }
  client -n "$WARMUP" >/dev/null || true
  json=$(client -n "$N" || true)
  launcher=$(cat /proc/"$perf_pid"/task/*/children)
  kill -TERM "$launcher"
  wait "$perf_pid" || true
  for _ in $(seq 250); do
    [[ -n ${READER_PID:-} ]] && kill -0 "$READER_PID" 2>/dev/null || break
    sleep 0.02
  done
  logged=$(grep -c 'Got new connection from' "$tmp/stderr" || true)
  python3 - "$json" "$tmp/perf" "$logged" "$((WARMUP + N))" >>"$out" <<'EOF'
import json, sys
line, perf, logged, total = sys.argv[1:]
d = json.loads(line)
counts = {}
seen_accept = 0
for row in open(perf):
    f = row.strip().split(",")
    if len(f) < 3 or row.startswith("#"):
        continue
    value = float(f[0]) if f[0] not in ("", "<not counted>", "<not supported>") else 0.0
    event = f[2]
    if event == "syscalls:sys_exit_accept4":
        # The filtered one (EAGAIN) comes second, as given on the command line.
        event = "accept4" if seen_accept == 0 else "eagain"
        seen_accept += 1
    counts[event] = value
total = int(total)
waits = counts.get("syscalls:sys_exit_poll", 0) + counts.get("syscalls:sys_exit_epoll_wait", 0)
print(d["conn_per_s"], d["ok"], d["failed"], waits / total, counts.get("eagain", 0) / total,
      counts.get("accept4", 0) / total, counts.get("task-clock", 0) * 1000.0 / total, int(int(logged) == total))
EOF
  exit 0
fi

if [[ $(id -u) != 0 ]]; then
  echo "wakeups: needs root for network namespaces" >&2
  exit 1
fi
for b in share_socket load_client; do
  [[ -x $bin/$b ]] || { echo "wakeups: $bin/$b is missing (build with -DCONNSERVER_BENCH=ON)" >&2; exit 1; }
done
work=$(mktemp -d /tmp/connserver-wakeups.XXXXXX)
trap 'rm -rf "$work"' EXIT
for r in $(seq "$ROUNDS"); do
  for n in $NS; do
    for c in $CONCURRENCY; do
      for kind in $STDERR; do
        for way in $WAYS; do
          name=${way%%=*}
          echo "round $r: $n servers, c=$c, stderr a $kind: $name" >&2
          unshare --net "$0" --run "${way#*=}" "$n" "$c" "$kind" "$work/one" || exit 1
          echo "$name $n $c $kind $r $(tail -1 "$work/one")" >>"$work/raw"
        done
      done
    done
  done
done
python3 - "$work/raw" "$RESULTS" "$(date -u '+%Y-%m-%d %H:%M UTC')" "$(git -C "$root" rev-parse --short HEAD)" \
  "$ROUNDS" "$N" "$WARMUP" "$WAYS" <<'EOF'
import statistics, sys
raw, results, date, commit, rounds, n, warmup, ways = sys.argv[1:]
rows = {}
problems = []
for line in open(raw):
    f = line.split()
    name, servers, c, kind, r = f[0], int(f[1]), int(f[2]), f[3], int(f[4])
    rate, ok, failed, waits, eagain, accepts, cpu_us, logged = map(float, f[5:13])
    if failed or not logged:
        problems.append(f"{name}, {servers} servers, c={c}, {kind}, round {r}: {failed:.0f} failed, "
                        f"{'all' if logged else 'NOT all'} logged")
    rows.setdefault((servers, c, kind, name), []).append((rate, waits, eagain, accepts, cpu_us))
names = [w.split("=", 1)[0] for w in ways.split()]
med = statistics.median
out = [f"Measured {date} on commit {commit}: medians of {rounds} rounds; each run {warmup} connections of "
       f"warm-up and {n} measured, counts per connection over both. Servers on CPUs 0 to N-1, the client "
       "on CPUs of its own. Waits: returns of poll or epoll_wait; EAGAIN: accept4 calls that found nothing; "
       "accepts: all accept4 calls; CPU: the servers' task-clock per connection. conn/s is under the "
       "tracepoints, which slow every system call: read it beside the counts only.\n",
       "| servers | conc | stderr | way | waits/conn | EAGAIN/conn | accept4/conn | CPU µs/conn | conn/s |",
       "|---:|---:|---|---|---:|---:|---:|---:|---:|"]
for (servers, c, kind, name) in sorted(rows, key=lambda k: (k[0], k[1], k[2], names.index(k[3]))):
    v = rows[(servers, c, kind, name)]
    col = lambda i: med(x[i] for x in v)
    out.append(f"| {servers} | {c} | {kind} | {name} | {col(1):.3f} | {col(2):.3f} | {col(3):.3f} | "
               f"{col(4):.2f} | {col(0):,.0f} |")
if problems:
    out += ["", "Problems:"] + [f"- {p}" for p in problems]
text = "\n".join(out) + "\n"
print(text)
with open(results, "w") as fh:
    fh.write("# Wake-ups of servers sharing one socket\n\nWritten by bench/wakeups.sh; see bench/README.md.\n\n" + text)
sys.exit(1 if problems else 0)
EOF

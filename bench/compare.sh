#!/usr/bin/env bash
# Compares connserver with the single-threaded baseline (and its floor
# variant) and one nginx worker, side by side, on loopback inside a
# private network namespace, in several CPU configurations in one run,
# each with standard error a regular file and a pipe.
#
#   bench/compare.sh            # build, run every configuration, write bench/RESULTS.md
#   TARGETS=1 bench/compare.sh  # the set the targets are judged on, in about 20 minutes
#   SHARED=1 bench/compare.sh   # N servers on N CPUs beside nginx with N workers, N = 1 to 4
#
# A configuration says where the servers may run and where the load client
# runs (one of):
#   unpinned   servers and client on any of the CPUs the script may use
#   pinN       servers on N CPUs (taskset), the client on CPUs of its own
#   busy       servers on every CPU but the client's, with a CPU hog on each
#              of those CPUs (bench/cpu_hog at nice HOG_NICE, computing
#              HOG_BUSY_US of every HOG_BUSY_US + HOG_IDLE_US; by default
#              always): the scheduler then gives each server thread its CPU
#              in slices of a few ms, as a host that takes its guest's
#              virtual CPUs away does, and a thread woken on another CPU
#              waits there for its turn
#   quotaX     servers on every CPU but the client's, under a CFS quota of
#              X CPUs (a cgroup this script creates: cgroup v2 cpu.max or
#              v1 cpu.cfs_quota_us/cpu.cfs_period_us, removed at the end)
#   quotaX-unit  the same, with the servers under the system-call filter of
#              packaging/connserver.service.in (its SystemCallFilter=~ sets,
#              less the calls it allows after them, fail with EPERM, applied
#              by bench/syscall_filter; systemd-analyze expands the sets)
# Every server of a configuration (connserver, the baseline and the floor,
# nginx's master and worker, EXTRA_SERVERS) is held to the same CPUs and
# quota, and has its standard error the same kind of file (STDERR):
#   file       a regular file in the run's directory, opened for appending
#              (as `2>>log`, nohup.out or StandardError=append: give it)
#   pipe       a pipe made by pipe(2), read by `cat` into a file on the
#              client's CPUs, as a container's log pipe or the journal's
#              stream socket takes it A
# configuration the machine cannot give (pin2 with two CPUs leaves none for
# the client) is skipped, and the report says which and why.
#
# Each round runs every configuration, and in each every server in turn
# (in a fresh namespace each time), drives it with bench/load_client at
# each concurrency over IPv4 and IPv6, checks that every connection was
# logged, and stops it. The report gives, per configuration, medians over
# the rounds, and each figure also as the median of the per-round ratios to
# the baseline of the same configuration: the machine is shared, so only
# side-by-side ratios mean much. Then connserver's idle CPU is measured
# with no client at all.
#
# Settings (environment):
#   CONFIGS="unpinned busy pin1 quota1 quota1.5 pin2 quota1-unit"   configurations, in this order each round
#   STDERR="file pipe"       the servers' standard error, each kind in every configuration
#   ROUNDS=5                 rounds; every server runs once per round and configuration
#   N1=2000 N=15000          connections per measurement at concurrency 1 / above
#   WARMUP=2000              connections at concurrency 16 before the first measurement, not recorded
#   CONCURRENCY="1 16 128"   FAMILIES="4 6"
#   CLIENT_THREADS=4         load client threads (fewer when C is smaller)
#   CPUS=                    the CPUs to use (a list like 0-3,8); default: the script's own affinity
#   CLIENT_CPUS=             the client's CPUs in the pinned and quota configurations; default:
#                            the last min(CLIENT_THREADS, half) of CPUS
#   CGROUP=auto              hierarchy for the quota: auto (v1 cpu controller if mounted, else v2), v1, v2
#   HOG_BUSY_US=2000 HOG_IDLE_US=0 HOG_NICE=0   the busy configuration's hogs
#   SERVERS="connserver baseline floor nginx"   (floor: baseline_server --floor)
#                            A name ending in -n runs N servers, N the number of the
#                            configuration's server CPUs: connserver-n is N connservers on one
#                            listening socket handed over by bench/share_socket (as a socket unit
#                            hands one to several services), nginx-n one nginx with
#                            worker_processes N; an EXTRA_SERVERS name ending in -n runs its
#                            command N times under share_socket. A name ending in -cpu-n
#                            (connserver-cpu-n, nginx-cpu-n) binds each server or worker to a
#                            CPU of its own (share_socket --cpu-each, worker_cpu_affinity auto).
#                            A name ending in -h (connserver-h, or an EXTRA_SERVERS one) runs one
#                            server on a socket share_socket hands over, as a socket unit does.
#   EXTRA_SERVERS="name=command ..."  more servers to compare, e.g. other builds
#   IDLE_SECONDS=10          RESULTS=bench/RESULTS.md   BUILD_DIR=build/release
#   SKIP_BUILD=1             use the binaries already in BUILD_DIR
#   TARGETS=1                defaults for the targets' set instead: CONFIGS="unpinned busy pin1
#                            quota1 quota1.5 pin2", CONCURRENCY="16 128", FAMILIES=4, N=20000,
#                            WARMUP=10000, SERVERS="connserver baseline floor" (any setting
#                            given still wins)
#   SHARED=1                 defaults for the N-server table instead: CONFIGS="pin1 pin2 pin3
#                            pin4", CONCURRENCY="16 128", FAMILIES=4, N=30000, WARMUP=10000,
#                            CLIENT_THREADS=7, SERVERS="connserver-n nginx-n connserver-cpu-n
#                            nginx-cpu-n floor connserver baseline"
#
# Needs root (network namespaces, taskset, cgroups; apt-get for nginx when
# it is missing). Only loopback is used, and every load run is bounded in
# count and time.

set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
if [[ -n ${TARGETS:-} ]]; then
  CONFIGS=${CONFIGS:-"unpinned busy pin1 quota1 quota1.5 pin2"}
  CONCURRENCY=${CONCURRENCY:-"16 128"}
  FAMILIES=${FAMILIES:-4}
  N=${N:-20000}
  WARMUP=${WARMUP:-10000}
  SERVERS=${SERVERS:-"connserver baseline floor"}
fi
if [[ -n ${SHARED:-} ]]; then
  CONFIGS=${CONFIGS:-"pin1 pin2 pin3 pin4"}
  CONCURRENCY=${CONCURRENCY:-"16 128"}
  FAMILIES=${FAMILIES:-4}
  N=${N:-30000}
  WARMUP=${WARMUP:-10000}
  CLIENT_THREADS=${CLIENT_THREADS:-7}
  SERVERS=${SERVERS:-"connserver-n nginx-n connserver-cpu-n nginx-cpu-n floor connserver baseline"}
fi
CONFIGS=${CONFIGS:-"unpinned busy pin1 quota1 quota1.5 pin2 quota1-unit"}
STDERR=${STDERR:-"file pipe"}
ROUNDS=${ROUNDS:-5}
N1=${N1:-2000}
N=${N:-15000}
WARMUP=${WARMUP:-2000}
CONCURRENCY=${CONCURRENCY:-"1 16 128"}
FAMILIES=${FAMILIES:-"4 6"}
CLIENT_THREADS=${CLIENT_THREADS:-4}
CPUS=${CPUS:-}
CLIENT_CPUS=${CLIENT_CPUS:-}
CGROUP=${CGROUP:-auto}
HOG_BUSY_US=${HOG_BUSY_US:-2000}
HOG_IDLE_US=${HOG_IDLE_US:-0}
HOG_NICE=${HOG_NICE:-0}
SERVERS=${SERVERS:-"connserver baseline floor nginx"}
EXTRA_SERVERS=${EXTRA_SERVERS:-}
IDLE_SECONDS=${IDLE_SECONDS:-10}
RESULTS=${RESULTS:-$here/RESULTS.md}
BUILD_DIR=${BUILD_DIR:-$root/build/release}
bin=$BUILD_DIR/bin

# ---------------------------------------------------------------------------
# Inside a namespace: one server, every measurement, then stop it.
#   compare.sh --serve NAME COMMAND WORKDIR RESULTFILE
# with the configuration in the environment: SERVE_SERVER_CPUS and
# SERVE_CLIENT_CPUS (taskset lists), SERVE_CGROUP (the cgroup directory to
# run the server in, or empty), SERVE_CGROUP_KIND (v1 or v2), SERVE_HOG_CPUS
# (CPUs to run a hog on, comma-separated, or empty), SERVE_FILTER (system
# call numbers the server is refused, comma-separated, or empty) and
# SERVE_STDERR (file or pipe).
# Appends one line per measurement to RESULTFILE:
#   name family conc ok failed conn_per_s p50_us p99_us cpu_s_per_10k vcsw_per_conn hwm_kib logged_ok steal_pct
#   cfs_periods cfs_throttled throttled_ms wall_s client_cpus client_cpus_available
# (client_cpus: the load client's user+system time over its wall time, "-" where
# /usr/bin/time is missing.)
if [[ ${1:-} == --serve ]]; then
  name=$2 command=$3 work=$4 out=$5
  cg=${SERVE_CGROUP:-}
  # The server's process joins the cgroup before it becomes the server, so
  # that everything it starts (nginx's worker) is born inside.
  # The filter comes after taskset, which it would refuse.
  start_server() {
    if [[ -n $cg ]]; then
      echo "$BASHPID" >"$cg/cgroup.procs" || exit 1
    fi
    if [[ -n ${SERVE_FILTER:-} ]]; then
      exec taskset -c "$SERVE_SERVER_CPUS" "$bin/syscall_filter" "$SERVE_FILTER" -- "$@"
    fi
    exec taskset -c "$SERVE_SERVER_CPUS" "$@"
  }
  # The hogs run for the whole server run, warm-up included; this session
  # is stopped as a whole on an interrupt, and each hog ends by itself
  # after a bounded time in any case.
  hogs=()
  for cpu in ${SERVE_HOG_CPUS//,/ }; do
    nice -n "$HOG_NICE" taskset -c "$cpu" "$bin/cpu_hog" --busy-us "$HOG_BUSY_US" --idle-us "$HOG_IDLE_US" \
      --seconds 300 &
    hogs+=($!)
  done
  # CPUs in a taskset list like 0-3,8.
  count_cpus() {
    local n=0 part
    for part in ${1//,/ }; do
      if [[ $part == *-* ]]; then
        n=$((n + ${part#*-} - ${part%-*} + 1))
      else
        n=$((n + 1))
      fi
    done
    echo "$n"
  }
  # The client's CPU use of its last run, to show whether it was the limit.
  client_time=$work/client.time
  client() {
    rm -f "$client_time"
    if [[ -x /usr/bin/time ]]; then
      /usr/bin/time -o "$client_time" -f "%e %U %S" taskset -c "$SERVE_CLIENT_CPUS" "$bin/load_client" "$@"
    else
      taskset -c "$SERVE_CLIENT_CPUS" "$bin/load_client" "$@"
    fi
  }
  client_cpus() {
    awk '$1 > 0 && NF == 3 {printf "%.2f\n", ($2 + $3) / $1; found = 1} END {if (!found) print "-"}' \
      "$client_time" 2>/dev/null || echo -
  }
  # How many servers a -n name runs: one a CPU of the configuration.
  servers_n=1
  # A -cpu-n name binds each server (nginx: each worker) to a CPU of its own.
  nginx_affinity="# each worker on any of the CPUs"
  if [[ $name == *-n ]]; then
    servers_n=$(count_cpus "$SERVE_SERVER_CPUS")
    cpu_each=
    if [[ $name == *-cpu-n ]]; then
      cpu_each=--cpu-each
      nginx_affinity="worker_cpu_affinity auto;"
    fi
    if [[ $name != nginx* ]]; then
      command="$bin/share_socket $cpu_each $servers_n $command"
    fi
  elif [[ $name == *-h ]]; then
    command="$bin/share_socket 1 $command"
  fi
  # nr_periods nr_throttled throttled-µs of the cgroup, or "- - -".
  cfs_stat() {
    if [[ -z $cg ]]; then
      echo "- - -"
      return
    fi
    awk -v kind="$SERVE_CGROUP_KIND" '
      $1 == "nr_periods" {p = $2} $1 == "nr_throttled" {t = $2}
      $1 == "throttled_time" && kind == "v1" {us = $2 / 1000}
      $1 == "throttled_usec" && kind == "v2" {us = $2}
      END {printf "%d %d %d\n", p, t, us}' "$cg/cpu.stat"
  }
  ip link set lo up
  # A fresh namespace per server run: every server meets the same empty
  # TIME-WAIT table and port range, whatever ran before it.
  sysctl -qw net.ipv4.ip_local_port_range="10000 65000"
  sysctl -qw net.ipv4.tcp_max_tw_buckets=1048576
  log=$work/$name.stderr
  : >"$log"
  if [[ $SERVE_STDERR == pipe ]]; then
    # The pipe pipe(2) made, handed on as it is, as a container runtime or
    # a service manager hands one on (a coprocess's pipe is one of
    # pipe(2)'s own; bash's `2> >(...)` would hand on a path to it
    # instead), read on the client's CPUs, outside the servers' CPUs and
    # cgroup.
    coproc LOG_READER { exec taskset -c "$SERVE_CLIENT_CPUS" cat >"$log"; }
    log_reader=$LOG_READER_PID
    # A copy that subshells keep (bash hides a coprocess's own from them);
    # dup shares the open pipe, as a shell's `|` does.
    exec {log_out}>&"${LOG_READER[1]}"
    eval "exec ${LOG_READER[1]}>&- ${LOG_READER[0]}<&-"
  else
    log_reader=
    exec {log_out}>>"$log"
  fi
  if [[ $name == nginx* ]]; then
    sed "s|@WORK@|$work|g; s|@BACKLOG@|$(cat /proc/sys/net/core/somaxconn)|g; s|@WORKERS@|$servers_n|g; s|@AFFINITY@|$nginx_affinity|g" \
      "$here/nginx.conf.in" >"$work/nginx.conf"
    logfile=$log
    start_server nginx -p "$work" -e "$work/error.log" -c "$work/nginx.conf" 2>&"$log_out" {log_out}>&- &
  else
    logfile=$log
    # shellcheck disable=SC2086  # the command is split into words on purpose
    start_server $command 2>&"$log_out" {log_out}>&- >"$work/$name.stdout" &
  fi
  pid=$!
  # The server holds the log now: a pipe's reader ends when it has gone.
  exec {log_out}>&-
  stopped=0
  rc=0
  stop() {
    if ((!stopped)); then
      stopped=1
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" || rc=$?
      # The reader ends when the last writer of the pipe has gone (nginx's
      # worker may outlive its master by a moment); bounded all the same.
      if [[ -n $log_reader ]]; then
        for _ in $(seq 250); do
          kill -0 "$log_reader" 2>/dev/null || break
          sleep 0.02
        done
        kill -TERM "$log_reader" 2>/dev/null || true
        wait "$log_reader" 2>/dev/null || true
      fi
      if ((${#hogs[@]})); then
        kill -TERM "${hogs[@]}" 2>/dev/null || true
        wait "${hogs[@]}" 2>/dev/null || true
      fi
    fi
  }
  trap stop EXIT
  for _ in $(seq 250); do
    ss -Hltn 'sport = :3000' | grep -q . && break
    sleep 0.02
  done
  if ! ss -Hltn 'sport = :3000' | grep -q .; then
    echo "compare: $name is not listening on port 3000" >&2
    cat "$log" >&2
    exit 1
  fi
  # Every process of the server: nginx's master and its workers, or
  # share_socket and its servers.
  pids() {
    local kids
    kids=$(cat /proc/"$pid"/task/*/children 2>/dev/null || true)
    echo "$pid" $kids
  }
  cpu_ticks() {
    local t=0 p
    for p in $(pids); do
      [[ -r /proc/$p/stat ]] || continue
      t=$((t + $(awk '{print $14 + $15}' /proc/"$p"/stat)))
    done
    echo "$t"
  }
  vcsw() {
    local t=0 p
    for p in $(pids); do
      t=$((t + $(cat /proc/"$p"/task/*/status 2>/dev/null | awk '/^voluntary_ctxt_switches/ {s += $2} END {print s + 0}')))
    done
    echo "$t"
  }
  hwm() {
    local m=0 p v
    for p in $(pids); do
      v=$(awk '/^VmHWM/ {print $2}' /proc/"$p"/status 2>/dev/null || echo 0)
      ((v > m)) && m=$v
    done
    echo "$m"
  }
  lines() { grep -c 'Got new connection from' "$logfile" || true; }
  hz=$(getconf CLK_TCK)

  # Warm-up, not recorded: faults in code and data, settles the threads.
  client -n "$WARMUP" -c 16 -t "$CLIENT_THREADS" --max-seconds 20 --quiet >/dev/null || true
  before=$(lines)
  for fam in $FAMILIES; do
    host=127.0.0.1
    [[ $fam == 6 ]] && host=::1
    for c in $CONCURRENCY; do
      n=$N
      ((c == 1)) && n=$N1
      c0=$(cpu_ticks) v0=$(vcsw) s0=$(head -1 /proc/stat) q0=$(cfs_stat) w0=$(date +%s%N)
      json=$(client --host "$host" -n "$n" -c "$c" -t "$CLIENT_THREADS" --max-seconds 60 --quiet || true)
      c1=$(cpu_ticks) v1=$(vcsw) s1=$(head -1 /proc/stat) q1=$(cfs_stat) w1=$(date +%s%N)
      # The last lines may still be on their way (a pipe's reader shares the
      # client's CPUs): wait, bounded, until as many as were served landed.
      ok=$(grep -o '"ok":[0-9]*' <<<"$json" | cut -d: -f2 || true)
      for _ in $(seq 100); do
        after=$(lines)
        ((after - before >= ${ok:-0})) && break
        sleep 0.02
      done
      python3 - "$name" "$fam" "$c" "$n" "$((c1 - c0))" "$hz" "$((v1 - v0))" "$(hwm)" "$((after - before))" "$json" "$s0" "$s1" "$q0" "$q1" "$((w1 - w0))" "$(client_cpus)" "$(count_cpus "$SERVE_CLIENT_CPUS")" >>"$out" <<'EOF'
import json, sys
name, fam, c, n, ticks, hz, vcsw, hwm, logged, line, s0, s1, q0, q1, wall_ns, client_cpus, client_avail = sys.argv[1:]
d = json.loads(line)
ok = d["ok"]
# The whole machine's steal time over the measurement: time the hypervisor
# gave this machine's CPUs to others while they had work.
a, b = [int(x) for x in s0.split()[1:9]], [int(x) for x in s1.split()[1:9]]
delta = [y - x for x, y in zip(a, b)]
steal = 100.0 * delta[7] / max(sum(delta), 1)
# The CFS bandwidth counters of the server's cgroup over the measurement:
# periods, periods in which it was throttled, time it spent throttled.
if q0.startswith("-"):
    cfs = ["-", "-", "-"]
else:
    a, b = [int(x) for x in q0.split()], [int(x) for x in q1.split()]
    cfs = [str(b[0] - a[0]), str(b[1] - a[1]), f"{(b[2] - a[2]) / 1000.0:.1f}"]
print(name, fam, c, ok, d["failed"], d["conn_per_s"], d["p50_us"], d["p99_us"],
      float(ticks) / float(hz) * 10000.0 / max(ok, 1), int(vcsw) / max(ok, 1), hwm, int(int(logged) == ok),
      f"{steal:.2f}", *cfs, f"{int(wall_ns) / 1e9:.3f}", client_cpus, client_avail)
EOF
      before=$after
    done
  done
  stop
  if [[ $name != nginx* && $rc != 0 ]]; then
    echo "compare: $name exited with status $rc on SIGTERM" >&2
    exit 1
  fi
  exit 0
fi

# Inside a namespace: connserver with no client, CPU over IDLE_SECONDS.
if [[ ${1:-} == --idle ]]; then
  ip link set lo up
  "$bin/connserver" >/dev/null 2>&1 &
  pid=$!
  sleep 0.5
  t0=$(awk '{print $14 + $15}' /proc/"$pid"/stat)
  w0=$(cat /proc/"$pid"/task/*/status | awk '/^voluntary_ctxt_switches/ {s += $2} END {print s}')
  sleep "$IDLE_SECONDS"
  t1=$(awk '{print $14 + $15}' /proc/"$pid"/stat)
  w1=$(cat /proc/"$pid"/task/*/status | awk '/^voluntary_ctxt_switches/ {s += $2} END {print s}')
  kill -TERM "$pid"
  wait "$pid" || true
  echo "$((t1 - t0)) $(getconf CLK_TCK) $IDLE_SECONDS $((w1 - w0))"
  exit 0
fi

# ---------------------------------------------------------------------------
# Outside: plan the configurations, build, install nginx, run the rounds,
# report.

if [[ $(id -u) != 0 ]]; then
  echo "compare: needs root for network namespaces" >&2
  exit 1
fi

for kind in $STDERR; do
  if [[ $kind != file && $kind != pipe ]]; then
    echo "compare: STDERR takes file and pipe, not $kind" >&2
    exit 2
  fi
done
case $CGROUP in
  auto | v1 | v2) ;;
  *)
    echo "compare: CGROUP must be auto, v1 or v2, not $CGROUP" >&2
    exit 2
    ;;
esac

# The plan: which CPUs the servers and the client get in each
# configuration, or why a configuration cannot run here. The CPUs are the
# script's own affinity (or CPUS within it), so running the script under
# `taskset -c 0,1` stands for a two-CPU machine.
if ((HOG_IDLE_US == 0)); then
  hog_desc="nice $HOG_NICE, always runnable"
else
  hog_desc="nice $HOG_NICE, $HOG_BUSY_US µs busy in every $((HOG_BUSY_US + HOG_IDLE_US)) µs"
fi
plan=$(python3 - "$CPUS" "$CLIENT_CPUS" "$CLIENT_THREADS" "$CONFIGS" "$hog_desc" <<'EOF'
import os, re, sys
cpus_env, client_env, threads, configs, hog = sys.argv[1:]

def parse(text):
    out = set()
    for part in text.replace(" ", "").split(","):
        m = re.fullmatch(r"(\d+)(?:-(\d+))?", part)
        if not m:
            sys.exit(f"compare: {text!r} is not a CPU list like 0-3,8")
        lo, hi = int(m[1]), int(m[2] or m[1])
        out.update(range(lo, hi + 1))
    return sorted(out)

def fmt(cpus):
    spans = []
    for c in sorted(cpus):
        if spans and c == spans[-1][1] + 1:
            spans[-1][1] = c
        else:
            spans.append([c, c])
    return ",".join(f"{a}" if a == b else f"{a}-{b}" for a, b in spans)

def count(n):
    return f"{n} CPU" + ("" if n == 1 else "s")

def where(cpus):
    return ("CPU " if len(cpus) == 1 else "CPUs ") + fmt(cpus)

own = sorted(os.sched_getaffinity(0))
avail = own
if cpus_env:
    avail = parse(cpus_env)
    if not set(avail) <= set(own):
        sys.exit(f"compare: CPUS={cpus_env} is not within the CPUs this script may run on ({fmt(own)})")
if client_env:
    client = parse(client_env)
    if not set(client) <= set(avail):
        sys.exit(f"compare: CLIENT_CPUS={client_env} is not within the CPUs in use ({fmt(avail)})")
else:
    # As many CPUs as client threads, but never more than half the machine.
    k = min(max(int(threads), 1), max(1, len(avail) // 2))
    client = avail[-k:]
rest = [c for c in avail if c not in client]
print(f"cpus\t{fmt(avail)}\t{len(avail)}")
# run NAME SERVER-CPUS CLIENT-CPUS QUOTA HOG-CPUS FILTERED DESCRIPTION
for name in configs.split():
    pin = re.fullmatch(r"pin([1-9]\d*)", name)
    quota = re.fullmatch(r"quota(\d+(?:\.\d+)?)(-unit)?", name)
    if name == "unpinned":
        print(f"run\t{name}\t{fmt(avail)}\t{fmt(avail)}\t0\t-\t0\t"
              f"servers and client on any of {where(avail)}")
    elif name == "busy":
        if len(rest) < 2:
            print(f"skip\t{name}\twith the client on {where(client)}, the servers would have "
                  f"{count(len(rest))} ({fmt(rest) or 'none'}): nothing to take away from a hand-off between CPUs")
        else:
            print(f"run\t{name}\t{fmt(rest)}\t{fmt(client)}\t0\t{','.join(map(str, rest))}\t0\t"
                  f"servers on any of {where(rest)}, each of those CPUs shared with a CPU hog "
                  f"({hog}), client on {where(client)}")
    elif pin:
        n = int(pin[1])
        if n > len(rest):
            print(f"skip\t{name}\tthe servers need {count(n)} and the client at least one of its own, but only "
                  f"{count(len(avail))} ({fmt(avail)}) are available: with the client on {where(client)}, "
                  f"{count(len(rest))} would be left for the servers")
        else:
            print(f"run\t{name}\t{fmt(rest[:n])}\t{fmt(client)}\t0\t-\t0\t"
                  f"servers on {where(rest[:n])}, client on {where(client)}")
    elif quota and float(quota[1]) >= 0.01:
        q = float(quota[1])
        if len(rest) <= q:
            print(f"skip\t{name}\twith the client on {where(client)}, the servers would have "
                  f"{count(len(rest))} ({fmt(rest) or 'none'}) of the {count(len(avail))} available, so a "
                  f"{q:g}-CPU quota would not hold them to less than pinning does")
        else:
            unit = quota[2] is not None
            print(f"run\t{name}\t{fmt(rest)}\t{fmt(client)}\t{round(q * 100000)}\t-\t{int(unit)}\t"
                  f"servers on any of {where(rest)} under a {q:g}-CPU CFS quota"
                  f"{' and the packaged unit' + chr(39) + 's system-call filter' if unit else ''}, "
                  f"client on {where(client)}")
    else:
        sys.exit(f"compare: unknown configuration {name!r} in CONFIGS "
                 "(use unpinned, busy, pinN, quotaX or quotaX-unit)")
EOF
)
cfgs=()
skipped=()
declare -A cfg_server cfg_client cfg_quota cfg_hogs cfg_filtered cfg_desc
while IFS=$'\t' read -r kind name a b c d e f; do
  case $kind in
    cpus) cpus_used=$name ncpus_used=$a ;;
    run)
      cfgs+=("$name")
      [[ $d == - ]] && d=
      cfg_server[$name]=$a cfg_client[$name]=$b cfg_quota[$name]=$c cfg_hogs[$name]=$d cfg_filtered[$name]=$e
      cfg_desc[$name]=$f
      ;;
    skip) skipped+=("$name: $a") ;;
  esac
done <<<"$plan"

if [[ -z ${SKIP_BUILD:-} ]]; then
  echo "== building (release, with benchmarks)"
  (cd "$root" && cmake --preset release -DCONNSERVER_BENCH=ON >/dev/null &&
    cmake --build "$BUILD_DIR" -j "$(nproc)" --target connserver load_client baseline_server cpu_hog syscall_filter \
      share_socket)
  (cd "$root" && cmake --build "$BUILD_DIR" -j "$(nproc)" --target format_bench peer_address_bench) ||
    echo "compare: the micro benchmarks did not build (is libbenchmark-dev installed?)" >&2
fi
for b in connserver load_client baseline_server cpu_hog syscall_filter share_socket; do
  if [[ ! -x $bin/$b ]]; then
    echo "compare: $bin/$b is missing; is bench/ added to the top-level CMakeLists.txt under CONNSERVER_BENCH?" >&2
    exit 1
  fi
done

# nginx with its stream module and `return`, from Debian's packages. In
# bookworm, nginx-light carries no stream module; nginx plus
# libnginx-mod-stream does. policy-rc.d keeps the package from starting
# the system's nginx on port 80.
nginx_ok() {
  command -v nginx >/dev/null && [[ -e /usr/lib/nginx/modules/ngx_stream_module.so ]]
}
if [[ " $SERVERS " =~ " nginx"(-n|-cpu-n)?" " ]] && ! nginx_ok; then
  echo "== installing nginx and its stream module"
  made_policy=0
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod +x /usr/sbin/policy-rc.d
    made_policy=1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >/dev/null
  apt-get install -y -q --no-install-recommends nginx libnginx-mod-stream >/dev/null
  ((made_policy)) && rm -f /usr/sbin/policy-rc.d
  nginx_ok || { echo "compare: nginx's stream module is not available" >&2; exit 1; }
fi

work=$(mktemp -d /tmp/connserver-compare.XXXXXX)
raw=$work/raw.txt
: >"$raw"

# Every run is started in a session of its own (setsid), so that an
# interrupted comparison can stop all of it, servers and client, by its
# process group, and then empty and remove its cgroup.
child=
cg_dir=
cg_kind=
cg_undo_subtree=
stop_group() {
  kill -TERM -- "-$1" 2>/dev/null || kill -TERM "$1" 2>/dev/null || return 0
  wait "$1" 2>/dev/null
  for _ in $(seq 50); do
    kill -0 -- "-$1" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL -- "-$1" 2>/dev/null || true
}
cleanup() {
  local rc=$?
  set +e
  trap - INT TERM
  [[ -n $child ]] && stop_group "$child"
  if [[ -n $cg_dir && -d $cg_dir ]]; then
    for _ in $(seq 50); do
      pids=$(cat "$cg_dir/cgroup.procs" 2>/dev/null)
      [[ -z $pids ]] && break
      # shellcheck disable=SC2086  # one PID a word
      kill -KILL $pids 2>/dev/null
      sleep 0.1
    done
    rmdir "$cg_dir" || echo "compare: could not remove the cgroup $cg_dir" >&2
  fi
  if [[ -n $cg_undo_subtree ]]; then
    echo -cpu >"$cg_undo_subtree" 2>/dev/null ||
      echo "compare: left +cpu in $cg_undo_subtree (it is in use)" >&2
  fi
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT
trap 'echo "compare: interrupted; cleaning up" >&2; exit 130' INT
trap 'echo "compare: terminated; cleaning up" >&2; exit 143' TERM
run_job() {
  local rc=0
  setsid "$@" &
  child=$!
  wait "$child" || rc=$?
  child=
  return "$rc"
}

# The mount point and root of a cgroup hierarchy, from mountinfo:
# "ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - FSTYPE SOURCE SUPEROPTIONS".
cgroup_mount() {  # v1|v2
  awk -v want="$1" '{
    for (i = 7; i <= NF && $i != "-"; i++) {}
    if ((want == "v2" && $(i + 1) == "cgroup2") ||
        (want == "v1" && $(i + 1) == "cgroup" && ("," $(i + 3) ",") ~ /,cpu,/)) {
      print $5, $4
      exit
    }
  }' /proc/self/mountinfo
}
# Makes the cgroup for the quota configurations (cg_dir, cg_kind), or sets
# cg_error to say why it cannot. On v1 it goes below the script's own
# cgroup of the cpu hierarchy, so that a limit the script runs under binds
# the servers too; on v2 below the hierarchy's root, the one cgroup exempt
# from the rule that a cgroup with processes may not hand controllers down.
setup_cgroup() {
  local mnt mroot own parent
  if [[ $CGROUP == auto || $CGROUP == v1 ]]; then
    read -r mnt mroot <<<"$(cgroup_mount v1)"
    if [[ -n $mnt ]]; then
      own=$(awk -F: '("," $2 ",") ~ /,cpu,/ {print $3; exit}' /proc/self/cgroup)
      if [[ $mroot == / ]]; then
        parent=$mnt${own%/}
      elif [[ $own == "$mroot" || $own == "$mroot"/* ]]; then
        parent=$mnt${own#"$mroot"}
      else
        parent=$mnt
      fi
      [[ -d $parent ]] || parent=$mnt
      if ! mkdir "$parent/connserver-compare.$$" 2>"$work/cgroup.err"; then
        cg_error="cannot create a cgroup in $parent: $(cat "$work/cgroup.err")"
        return 1
      fi
      cg_dir=$parent/connserver-compare.$$ cg_kind=v1
      echo 100000 >"$cg_dir/cpu.cfs_period_us"
      return 0
    fi
    if [[ $CGROUP == v1 ]]; then
      cg_error="no cgroup v1 hierarchy with the cpu controller is mounted"
      return 1
    fi
  fi
  read -r mnt mroot <<<"$(cgroup_mount v2)"
  if [[ -z $mnt ]]; then
    cg_error="no cgroup hierarchy with the cpu controller is mounted"
    return 1
  fi
  if ! grep -qw cpu "$mnt/cgroup.controllers"; then
    cg_error="the cgroup v2 hierarchy at $mnt has no cpu controller (cgroup.controllers: $(tr '\n' ' ' <"$mnt/cgroup.controllers")); it is bound to a v1 hierarchy or disabled"
    return 1
  fi
  if ! grep -qw cpu "$mnt/cgroup.subtree_control"; then
    if ! echo +cpu 2>"$work/cgroup.err" >"$mnt/cgroup.subtree_control"; then
      cg_error="cannot enable the cpu controller in $mnt/cgroup.subtree_control: $(cat "$work/cgroup.err")"
      return 1
    fi
    cg_undo_subtree=$mnt/cgroup.subtree_control
  fi
  if ! mkdir "$mnt/connserver-compare.$$" 2>"$work/cgroup.err"; then
    cg_error="cannot create a cgroup in $mnt: $(cat "$work/cgroup.err")"
    return 1
  fi
  cg_dir=$mnt/connserver-compare.$$ cg_kind=v2
}
set_quota() {  # microseconds per 100 ms period
  if [[ $cg_kind == v1 ]]; then
    echo "$1" >"$cg_dir/cpu.cfs_quota_us"
  else
    echo "$1 100000" >"$cg_dir/cpu.max"
  fi
}

# The system calls the packaged unit refuses, as numbers for
# bench/syscall_filter: every SystemCallFilter=~ set of the unit, expanded
# by systemd-analyze, less the calls a later SystemCallFilter= line allows
# again. (The unit's allow list, @system-service, is not applied: the
# server makes no call outside it.) Sets unit_filter, or unit_filter_error.
unit_filter_calls() {
  python3 - "$root/packaging/connserver.service.in" <<'EOF'
import re, subprocess, sys
def expand(item, seen):
    if not item.startswith("@"):
        return {item}
    if item in seen:
        return set()
    seen.add(item)
    out = subprocess.run(["systemd-analyze", "syscall-filter", item], capture_output=True, text=True, check=True)
    calls = set()
    for line in out.stdout.splitlines()[1:]:
        line = line.strip()
        if line and not line.startswith("#"):
            calls |= expand(line, seen)
    return calls
denied = set()
for line in open(sys.argv[1]):
    m = re.match(r"SystemCallFilter=(~?)(.*)", line.strip())
    if not m:
        continue
    items = set()
    for item in m[2].split():
        items |= expand(item, set())
    if m[1]:
        denied |= items
    else:
        denied -= items
numbers = {}
for line in open("/usr/include/x86_64-linux-gnu/asm/unistd_64.h"):
    m = re.match(r"#define __NR_(\w+) (\d+)", line)
    if m:
        numbers[m[1]] = m[2]
print(",".join(sorted((numbers[c] for c in denied if c in numbers), key=int)))
print(" ".join(sorted(denied)), file=sys.stderr)
EOF
}
need_filter=0
for cfg in "${cfgs[@]}"; do
  ((cfg_filtered[$cfg])) && need_filter=1
done
unit_filter=
if ((need_filter)); then
  if ! command -v systemd-analyze >/dev/null || [[ $(uname -m) != x86_64 ]]; then
    unit_filter_error="the unit's filter needs systemd-analyze to expand its sets, and x86-64"
  elif ! unit_filter=$(unit_filter_calls 2>"$work/filter.txt") || [[ -z $unit_filter ]]; then
    unit_filter_error="could not read the unit's filter: $(cat "$work/filter.txt")"
  else
    unit_filter_error=
    unit_filter_names=$(cat "$work/filter.txt")
  fi
  kept=()
  for cfg in "${cfgs[@]}"; do
    if ((cfg_filtered[$cfg])) && [[ -n $unit_filter_error ]]; then
      skipped+=("$cfg: $unit_filter_error")
    else
      kept+=("$cfg")
    fi
  done
  cfgs=("${kept[@]}")
fi

# Every quota configuration needs the cgroup and a quota it accepts (a v1
# cgroup refuses a quota above its parent's); one that cannot have both is
# skipped.
need_cgroup=0
for cfg in "${cfgs[@]}"; do
  ((cfg_quota[$cfg] > 0)) && need_cgroup=1
done
if ((need_cgroup)); then
  cg_error=
  setup_cgroup || true
  kept=()
  for cfg in "${cfgs[@]}"; do
    if ((cfg_quota[$cfg] == 0)); then
      kept+=("$cfg")
    elif [[ -n $cg_error ]]; then
      skipped+=("$cfg: $cg_error")
    elif ! (set_quota "${cfg_quota[$cfg]}") 2>"$work/cgroup.err"; then
      skipped+=("$cfg: the cgroup $cg_dir refused the quota: $(cat "$work/cgroup.err")")
    else
      kept+=("$cfg")
    fi
  done
  cfgs=("${kept[@]}")
fi
echo "== CPUs in use: $cpus_used${cg_dir:+; quota cgroup: $cg_dir (cgroup $cg_kind)}"
for cfg in "${cfgs[@]}"; do
  echo "   $cfg: ${cfg_desc[$cfg]}"
done
if [[ -n $unit_filter ]]; then
  echo "== the unit's filter refuses: $unit_filter_names"
fi
for s in "${skipped[@]}"; do
  echo "== skipping $s" >&2
done
if ((${#cfgs[@]} == 0)); then
  echo "compare: no configuration can run here" >&2
  exit 1
fi

if [[ " $SERVERS " =~ " nginx"(-n|-cpu-n)?" " ]]; then
  sed "s|@WORK@|$work|g; s|@BACKLOG@|128|g; s|@WORKERS@|2|g; s|@AFFINITY@|worker_cpu_affinity auto;|g" "$here/nginx.conf.in" >"$work/check.conf"
  if ! unshare --net nginx -t -p "$work" -e "$work/error.log" -c "$work/check.conf" 2>"$work/check.txt"; then
    cat "$work/check.txt" >&2
    exit 1
  fi
fi

declare -A command=([connserver]="$bin/connserver" [baseline]="$bin/baseline_server"
  [floor]="$bin/baseline_server --floor" [nginx]=nginx [connserver-n]="$bin/connserver" [nginx-n]=nginx
  [connserver-cpu-n]="$bin/connserver" [nginx-cpu-n]=nginx [connserver-h]="$bin/connserver")
order=()
for s in $SERVERS; do order+=("$s"); done
for entry in $EXTRA_SERVERS; do
  order+=("${entry%%=*}")
  command[${entry%%=*}]=${entry#*=}
done
# An EXTRA_SERVERS command may carry environment settings: NAME=cmd:VAR=1:VAR2=2
for s in "${order[@]}"; do
  cmd=${command[$s]}
  if [[ $cmd == *:* ]]; then
    envs=${cmd#*:}
    command[$s]="env ${envs//:/ } ${cmd%%:*}"
  fi
done

echo "== $ROUNDS rounds of: ${cfgs[*]}, each with stderr a $STDERR and ${order[*]}; concurrency $CONCURRENCY; IPv$FAMILIES"
start=$(date +%s)
for r in $(seq "$ROUNDS"); do
  for cfg in "${cfgs[@]}"; do
    cgroup=
    if ((cfg_quota[$cfg] > 0)); then
      set_quota "${cfg_quota[$cfg]}"
      cgroup=$cg_dir
    fi
    # Each round starts one server further on, so that no server always
    # runs at the same point of a round, next to the same neighbours.
    for kind in $STDERR; do
      for ((k = 0; k < ${#order[@]}; k++)); do
        s=${order[(k + r - 1) % ${#order[@]}]}
        mkdir -p "$work/$cfg/$kind/$s"
        echo "round $r, $cfg, stderr a $kind: $s" >&2
        run_job env SERVE_SERVER_CPUS="${cfg_server[$cfg]}" SERVE_CLIENT_CPUS="${cfg_client[$cfg]}" \
          SERVE_CGROUP="$cgroup" SERVE_CGROUP_KIND="$cg_kind" SERVE_HOG_CPUS="${cfg_hogs[$cfg]}" \
          SERVE_FILTER="$( ((cfg_filtered[$cfg])) && echo "$unit_filter")" SERVE_STDERR="$kind" \
          unshare --net "$0" --serve "$s" "${command[$s]}" "$work/$cfg/$kind/$s" "$work/$cfg.$kind.$s.r$r" ||
          { echo "compare: $s failed in round $r of $cfg with stderr a $kind" >&2; exit 1; }
        sed "s|^|$cfg/$kind $r |" "$work/$cfg.$kind.$s.r$r" >>"$raw"
      done
    done
  done
done
echo "== idle: connserver for $IDLE_SECONDS s with no client"
run_job unshare --net "$0" --idle >"$work/idle.txt"
idle=$(cat "$work/idle.txt")
elapsed=$(($(date +%s) - start))

for cfg in "${cfgs[@]}"; do
  for kind in $STDERR; do
    case $kind in
      file) what="a regular file (appended to) on $(df --output=fstype "$work" | tail -1)" ;;
      pipe) what="a pipe(2) pipe read by cat on the client's CPUs" ;;
    esac
    printf '%s\t%s\n' "$cfg/$kind" "${cfg_desc[$cfg]}; stderr $what"
  done
done >"$work/configs.txt"
for s in "${skipped[@]}"; do
  printf '%s\n' "$s"
done >"$work/skipped.txt"
machine="$(nproc --all) CPUs, $(lscpu | sed -n 's/^Model name: *//p' | head -1), Linux $(uname -r)"
python3 - "$raw" "$idle" "$machine" "$(date -u '+%Y-%m-%d %H:%M UTC')" "$ROUNDS" "$elapsed" "$RESULTS" \
  "${order[*]}" "$work/configs.txt" "$work/skipped.txt" "$cpus_used" "$ncpus_used" <<'EOF'
import statistics, sys
(raw, idle, machine, date, rounds, elapsed, results, order, configs_file, skipped_file,
 cpus_used, ncpus_used) = sys.argv[1:]
order = order.split()
configs = [line.rstrip("\n").split("\t", 1) for line in open(configs_file) if line.strip()]
skipped = [line.rstrip("\n") for line in open(skipped_file) if line.strip()]
rows = {}
for line in open(raw):
    f = line.split()
    cfg, r, name, fam, c = f[0], int(f[1]), f[2], f[3], int(f[4])
    ok, failed = int(f[5]), int(f[6])
    rate, p50, p99, cpu, vcsw, hwm, logged, steal = map(float, f[7:15])
    periods, throttled, thr_ms = (None if x == "-" else float(x) for x in f[15:18])
    wall = float(f[18])
    client = None if len(f) < 21 or f[19] == "-" else float(f[19])
    client_avail = int(f[20]) if len(f) >= 21 else None
    rows.setdefault((cfg, name, fam, c), {})[r] = dict(client=client, client_avail=client_avail,
        ok=ok, failed=failed, rate=rate, p50=p50, p99=p99, cpu=cpu, vcsw=vcsw, hwm=hwm, logged=logged,
        steal=steal, thr_pct=None if periods is None else 100.0 * throttled / max(periods, 1.0),
        thr_ms_s=None if thr_ms is None else thr_ms / max(wall, 1e-9))
med = statistics.median
def stat(key, *k):
    return med(v[key] for v in rows[k].values())
def ratio_list(key, cfg, name, fam, c, against="baseline"):
    mine, base = rows.get((cfg, name, fam, c)), rows.get((cfg, against, fam, c))
    if not mine or not base:
        return []
    return [mine[r][key] / base[r][key] for r in mine if r in base and base[r][key] > 0]
def ratio(key, cfg, name, fam, c):
    rs = ratio_list(key, cfg, name, fam, c)
    return med(rs) if rs else None
def fmt_ratio(x):
    return "" if x is None else f" ({x:.2f}x)"

ticks, hz, secs, wakes = idle.split()
idle_pct = float(ticks) / float(hz) / float(secs) * 100.0
problems = []
for (cfg, name, fam, c), rs in sorted(rows.items()):
    for r, v in rs.items():
        if v["failed"] or not v["logged"]:
            problems.append(f"{cfg}, {name} IPv{fam} c={c} round {r}: {v['failed']:.0f} failed, "
                            f"{'all' if v['logged'] else 'NOT all'} connections logged")

fams = sorted({k[2] for k in rows})
floor = "floor" in order
cs = sorted({k[3] for k in rows})
out = []
out.append(f"Measured {date} on {machine}; CPUs {cpus_used} in use ({ncpus_used}); "
           f"{rounds} rounds, {elapsed} s in all.\n")
out.append("Configurations (every round ran each of them in this order, and in each every server in turn, starting one server further on each round):\n")
out += [f"- {name}: {desc}" for name, desc in configs]
out.append("")
if skipped:
    out.append("Skipped:\n")
    out += [f"- {s}" for s in skipped]
else:
    out.append("Skipped: none.")
out.append("")
out.append("Medians over the rounds; in brackets the median of the per-round ratios to the baseline of the "
           "same configuration. CPU is the server's user+system time per 10,000 connections; RSS is the peak "
           "(VmHWM) of the server's busiest process over the whole round. Steal is the machine's CPU time taken "
           "by the hypervisor during the measurement: where it is high, the figures of that row are shaky. "
           "Under a quota, throttled % is the share of the CFS periods in which the server's cgroup was "
           "throttled, and throttled ms/s the time it spent throttled per second of the measurement.\n")

# The ratios the targets speak of, per configuration and server: conn/s,
# p99 and CPU per connection against the baseline, one figure per family;
# throughput also with the spread of the per-round ratios, and the steal
# over the server's measurements next to the baseline's.
def ratios(cfg, name, c, key, spread=False, against="baseline"):
    vals = []
    for fam in fams:
        rs = ratio_list(key, cfg, name, fam, c, against)
        if not rs:
            vals.append("-")
        elif spread:
            vals.append(f"{med(rs):.2f}x [{min(rs):.2f}-{max(rs):.2f}]")
        else:
            vals.append(f"{med(rs):.2f}x")
    return " / ".join(vals)
def steal(cfg, name, c):
    vals = [v["steal"] for fam in fams for v in rows.get((cfg, name, fam, c), {}).values()]
    return f"{med(vals):.1f}" if vals else "-"
out.append("Summary: medians of the per-round ratios to the baseline, " +
           " / ".join(f"IPv{fam}" for fam in fams) + "; conn/s also with the lowest and highest per-round "
           "ratio in brackets. Steal: the machine's median steal % over the server's measurements, and "
           "over the baseline's." + (" Floor: conn/s and CPU per connection as ratios to the floor "
           "(baseline_server --floor) instead." if floor else "") + "\n")
out.append("| config | server | conc | conn/s [spread] | p99 | CPU/conn |" + (" floor: conn/s | floor: CPU/conn |" if floor else "") + " steal % (baseline's) |")
out.append("|---|---|---:|---:|---:|---:|" + ("---:|---:|" if floor else "") + "---:|")
for cfg, _ in configs:
    for name in order:
        if name == "baseline":
            continue
        for c in cs:
            if any((cfg, name, fam, c) in rows for fam in fams):
                to_floor = ""
                if floor:
                    to_floor = (" - | - |" if name == "floor" else
                                f" {ratios(cfg, name, c, 'rate', against='floor')} | "
                                f"{ratios(cfg, name, c, 'cpu', against='floor')} |")
                out.append(f"| {cfg} | {name} | {c} | {ratios(cfg, name, c, 'rate', True)} | "
                           f"{ratios(cfg, name, c, 'p99')} | {ratios(cfg, name, c, 'cpu')} |{to_floor} "
                           f"{steal(cfg, name, c)} ({steal(cfg, 'baseline', c)}) |")
out.append("")

# N servers on N CPUs: the shared socket's servers against nginx with as
# many workers, on the same CPUs in the same round; the client's CPU use
# shows whether it was the limit.
def client_use(cfg, name, c):
    vals = [v["client"] for fam in fams for v in rows.get((cfg, name, fam, c), {}).values() if v["client"] is not None]
    avail = [v["client_avail"] for fam in fams for v in rows.get((cfg, name, fam, c), {}).values()]
    if not vals:
        return "-"
    return f"{med(vals):.2f} of {avail[0]}"
def rate(cfg, name, c):
    vals = [v["rate"] for fam in fams for v in rows.get((cfg, name, fam, c), {}).values()]
    return f"{med(vals):,.0f}" if vals else "-"
shared_names = [name for name in order if name.endswith("-n") and not name.startswith("nginx")]
if shared_names and "nginx-n" in order:
    out.append("N servers on N CPUs: connserver-n is N connservers sharing one listening socket (handed over by "
               "bench/share_socket as a socket unit hands one to several services), nginx-n one nginx with N "
               "workers, both held to the configuration's N CPUs; in connserver-cpu-n and nginx-cpu-n each "
               "server or worker is bound to one of those CPUs (share_socket --cpu-each, worker_cpu_affinity "
               "auto), and each is set against its like" +
               (f" (and {', '.join(n for n in shared_names if n != 'connserver-n')}: EXTRA_SERVERS run N times "
                "the same way)" if len(shared_names) > 1 else "") + ". Medians over the rounds; ratios are "
               "medians of the per-round ratios to nginx-n, with the lowest and highest in brackets. Client: the "
               "load client's CPU use (user+system over wall time) in CPUs, of the CPUs it had; well below them, "
               "the client was not the limit.\n")
    out.append("| config | conc | server | conn/s | nginx conn/s | vs nginx [spread] | CPU/conn vs nginx |"
               + (" floor conn/s |" if floor else "") + (" one connserver conn/s |" if "connserver" in order else "")
               + " client CPUs: server / nginx |")
    out.append("|---|---:|---|---:|---:|---:|---:|" + ("---:|" if floor else "") +
               ("---:|" if "connserver" in order else "") + "---:|")
    for cfg, _ in configs:
        for c in cs:
            for name in shared_names:
                if not any((cfg, name, fam, c) in rows for fam in fams):
                    continue
                nginx = "nginx-cpu-n" if name.endswith("-cpu-n") and "nginx-cpu-n" in order else "nginx-n"
                line = (f"| {cfg} | {c} | {name} vs {nginx} | {rate(cfg, name, c)} | {rate(cfg, nginx, c)} | "
                        f"{ratios(cfg, name, c, 'rate', True, against=nginx)} | "
                        f"{ratios(cfg, name, c, 'cpu', against=nginx)} |")
                if floor:
                    line += f" {rate(cfg, 'floor', c)} |"
                if "connserver" in order:
                    line += f" {rate(cfg, 'connserver', c)} |"
                line += f" {client_use(cfg, name, c)} / {client_use(cfg, nginx, c)} |"
                out.append(line)
    out.append("")

for cfg, desc in configs:
    quota = any(v["thr_pct"] is not None for k, rs in rows.items() if k[0] == cfg for v in rs.values())
    out.append(f"### {cfg}: {desc}\n")
    head = ("| server | IP | conc | conn/s | p50 µs | p99 µs | CPU s/10k | vol. switches/conn | peak RSS KiB | steal % "
            "| client CPUs |")
    rule = "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
    if quota:
        head += " throttled % | throttled ms/s |"
        rule += "---:|---:|"
    out += [head, rule]
    for fam in fams:
        for c in cs:
            for name in order:
                k = (cfg, name, fam, c)
                if k not in rows:
                    continue
                g = lambda key: stat(key, *k)
                q = lambda key: fmt_ratio(ratio(key, *k)) if name != "baseline" else ""
                line = (f"| {name} | v{fam} | {c} | {g('rate'):.0f}{q('rate')} | {g('p50'):.1f}{q('p50')} | "
                        f"{g('p99'):.1f}{q('p99')} | {g('cpu'):.3f}{q('cpu')} | {g('vcsw'):.2f} | "
                        f"{g('hwm'):.0f}{q('hwm')} | {g('steal'):.1f} | {client_use(cfg, name, c)} |")
                if quota:
                    line += f" {g('thr_pct'):.0f} | {g('thr_ms_s'):.0f} |"
                out.append(line)
    out.append("")
out.append(f"Idle: connserver used {idle_pct:.3f}% of one core over {secs} s with no client "
           f"({wakes} voluntary context switches).")
if problems:
    out.append("")
    out.append("Problems:")
    out += [f"- {p}" for p in problems]
text = "\n".join(out) + "\n"
print(text)
with open(results, "w") as f:
    f.write("# connserver benchmark results\n\nWritten by bench/compare.sh; see bench/README.md.\n\n" + text)
sys.exit(1 if problems else 0)
EOF

#!/usr/bin/env bash
# Compares connserver with the single-threaded baseline and one nginx
# worker, side by side, on loopback inside a private network namespace.
#
#   bench/compare.sh            # build, run 5 rounds, write bench/RESULTS.md
#
# Each round starts every server in turn (connserver, baseline, nginx, in a
# fresh namespace each time), drives it with bench/load_client at
# concurrency 1, 16 and 128 over IPv4 and IPv6, checks that every
# connection was logged, and stops it. The report gives medians over the
# rounds, and each figure also as the median of the per-round ratios to
# the baseline: the machine is shared, so only side-by-side ratios mean
# much. Then connserver's idle CPU is measured with no client at all.
#
# Settings (environment):
#   ROUNDS=5                 rounds; every server runs once per round
#   N1=4000 N=25000          connections per measurement at concurrency 1 / above
#   CONCURRENCY="1 16 128"   FAMILIES="4 6"
#   CLIENT_THREADS=4         load client threads (fewer when C is smaller)
#   SERVERS="connserver baseline nginx"
#   EXTRA_SERVERS="name=command ..."  more servers to compare, e.g. other builds
#   IDLE_SECONDS=10          RESULTS=bench/RESULTS.md   BUILD_DIR=build/release
#   SKIP_BUILD=1             use the binaries already in BUILD_DIR
#
# Needs root (network namespaces; apt-get for nginx when it is missing).
# Only loopback is used, and every load run is bounded in count and time.

set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
ROUNDS=${ROUNDS:-5}
N1=${N1:-4000}
N=${N:-25000}
CONCURRENCY=${CONCURRENCY:-"1 16 128"}
FAMILIES=${FAMILIES:-"4 6"}
CLIENT_THREADS=${CLIENT_THREADS:-4}
SERVERS=${SERVERS:-"connserver baseline nginx"}
EXTRA_SERVERS=${EXTRA_SERVERS:-}
IDLE_SECONDS=${IDLE_SECONDS:-10}
RESULTS=${RESULTS:-$here/RESULTS.md}
BUILD_DIR=${BUILD_DIR:-$root/build/release}
bin=$BUILD_DIR/bin

# ---------------------------------------------------------------------------
# Inside a namespace: one server, every measurement, then stop it.
#   compare.sh --serve NAME COMMAND WORKDIR RESULTFILE
# Appends one line per measurement to RESULTFILE:
#   name family conc ok failed conn_per_s p50_us p99_us cpu_s_per_10k vcsw_per_conn hwm_kib logged_ok
if [[ ${1:-} == --serve ]]; then
  name=$2 command=$3 work=$4 out=$5
  ip link set lo up
  # A fresh namespace per server run: every server meets the same empty
  # TIME-WAIT table and port range, whatever ran before it.
  sysctl -qw net.ipv4.ip_local_port_range="10000 65000"
  sysctl -qw net.ipv4.tcp_max_tw_buckets=1048576
  log=$work/$name.stderr
  : >"$log"
  if [[ $name == nginx* ]]; then
    sed "s|@WORK@|$work|g; s|@BACKLOG@|$(cat /proc/sys/net/core/somaxconn)|g" "$here/nginx.conf.in" >"$work/nginx.conf"
    : >"$work/access.log"
    logfile=$work/access.log
    nginx -p "$work" -e "$work/error.log" -c "$work/nginx.conf" 2>"$log" &
  else
    logfile=$log
    $command 2>"$log" >"$work/$name.stdout" &
  fi
  pid=$!
  stopped=0
  rc=0
  stop() {
    if ((!stopped)); then
      stopped=1
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" || rc=$?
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
  # Every process of the server: nginx's master and its worker.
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
  "$bin/load_client" -n 2000 -c 16 -t "$CLIENT_THREADS" --max-seconds 20 --quiet >/dev/null || true
  before=$(lines)
  for fam in $FAMILIES; do
    host=127.0.0.1
    [[ $fam == 6 ]] && host=::1
    for c in $CONCURRENCY; do
      n=$N
      ((c == 1)) && n=$N1
      c0=$(cpu_ticks) v0=$(vcsw) s0=$(head -1 /proc/stat)
      json=$("$bin/load_client" --host "$host" -n "$n" -c "$c" -t "$CLIENT_THREADS" --max-seconds 60 --quiet || true)
      c1=$(cpu_ticks) v1=$(vcsw) s1=$(head -1 /proc/stat)
      sleep 0.05  # lets the last lines land before they are counted
      after=$(lines)
      python3 - "$name" "$fam" "$c" "$n" "$((c1 - c0))" "$hz" "$((v1 - v0))" "$(hwm)" "$((after - before))" "$json" "$s0" "$s1" >>"$out" <<'EOF'
import json, sys
name, fam, c, n, ticks, hz, vcsw, hwm, logged, line, s0, s1 = sys.argv[1:]
d = json.loads(line)
ok = d["ok"]
# The whole machine's steal time over the measurement: time the hypervisor
# gave this machine's CPUs to others while they had work.
a, b = [int(x) for x in s0.split()[1:9]], [int(x) for x in s1.split()[1:9]]
delta = [y - x for x, y in zip(a, b)]
steal = 100.0 * delta[7] / max(sum(delta), 1)
print(name, fam, c, ok, d["failed"], d["conn_per_s"], d["p50_us"], d["p99_us"],
      float(ticks) / float(hz) * 10000.0 / max(ok, 1), int(vcsw) / max(ok, 1), hwm, int(int(logged) == ok),
      f"{steal:.2f}")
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
# Outside: build, install nginx, run the rounds, report.

if [[ $(id -u) != 0 ]]; then
  echo "compare: needs root for network namespaces" >&2
  exit 1
fi

if [[ -z ${SKIP_BUILD:-} ]]; then
  echo "== building (release, with benchmarks)"
  (cd "$root" && cmake --preset release -DCONNSERVER_BENCH=ON >/dev/null &&
    cmake --build "$BUILD_DIR" -j "$(nproc)" --target connserver load_client baseline_server)
  (cd "$root" && cmake --build "$BUILD_DIR" -j "$(nproc)" --target format_bench peer_address_bench) ||
    echo "compare: the micro benchmarks did not build (is libbenchmark-dev installed?)" >&2
fi
for b in connserver load_client baseline_server; do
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
if [[ " $SERVERS " == *" nginx "* ]] && ! nginx_ok; then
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
trap 'rm -rf "$work"' EXIT
raw=$work/raw.txt
: >"$raw"
if [[ " $SERVERS " == *" nginx "* ]]; then
  sed "s|@WORK@|$work|g; s|@BACKLOG@|128|g" "$here/nginx.conf.in" >"$work/check.conf"
  if ! unshare --net nginx -t -p "$work" -e "$work/error.log" -c "$work/check.conf" 2>"$work/check.txt"; then
    cat "$work/check.txt" >&2
    exit 1
  fi
fi

declare -A command=([connserver]="$bin/connserver" [baseline]="$bin/baseline_server" [nginx]=nginx)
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

echo "== $ROUNDS rounds of: ${order[*]}; concurrency $CONCURRENCY; IPv$FAMILIES"
start=$(date +%s)
for r in $(seq "$ROUNDS"); do
  for s in "${order[@]}"; do
    mkdir -p "$work/$s"
    echo "round $r: $s" >&2
    unshare --net "$0" --serve "$s" "${command[$s]}" "$work/$s" "$work/$s.r$r" ||
      { echo "compare: $s failed in round $r" >&2; exit 1; }
    sed "s/^/$r /" "$work/$s.r$r" >>"$raw"
  done
done
echo "== idle: connserver for $IDLE_SECONDS s with no client"
idle=$(unshare --net "$0" --idle)
elapsed=$(($(date +%s) - start))

machine="$(nproc) CPUs, $(lscpu | sed -n 's/^Model name: *//p' | head -1), Linux $(uname -r)"
python3 - "$raw" "$idle" "$machine" "$(date -u '+%Y-%m-%d %H:%M UTC')" "$ROUNDS" "$elapsed" "$RESULTS" \
  "${order[*]}" <<'EOF'
import statistics, sys
raw, idle, machine, date, rounds, elapsed, results, order = sys.argv[1:]
order = order.split()
rows = {}
for line in open(raw):
    f = line.split()
    r, name, fam, c = int(f[0]), f[1], f[2], int(f[3])
    ok, failed = int(f[4]), int(f[5])
    rate, p50, p99, cpu, vcsw, hwm, logged, steal = map(float, f[6:14])
    rows.setdefault((name, fam, c), {})[r] = dict(ok=ok, failed=failed, rate=rate, p50=p50, p99=p99,
                                                 cpu=cpu, vcsw=vcsw, hwm=hwm, logged=logged, steal=steal)
med = statistics.median
def stat(name, fam, c, key):
    return med(v[key] for v in rows[(name, fam, c)].values())
def ratio(name, fam, c, key):
    mine, base = rows[(name, fam, c)], rows.get(("baseline", fam, c))
    if not base:
        return None
    rs = [mine[r][key] / base[r][key] for r in mine if r in base and base[r][key] > 0]
    return med(rs) if rs else None
def fmt_ratio(x):
    return "" if x is None else f" ({x:.2f}x)"

ticks, hz, secs, wakes = idle.split()
idle_pct = float(ticks) / float(hz) / float(secs) * 100.0
problems = []
for (name, fam, c), rs in sorted(rows.items()):
    for r, v in rs.items():
        if v["failed"] or not v["logged"]:
            problems.append(f"{name} IPv{fam} c={c} round {r}: {v['failed']:.0f} failed, "
                            f"{'all' if v['logged'] else 'NOT all'} connections logged")

out = []
out.append(f"Measured {date} on {machine}; {rounds} rounds, {elapsed} s in all.\n")
out.append("Medians over the rounds; in brackets the median of the per-round ratios to the baseline. "
           "CPU is the server's user+system time per 10,000 connections; RSS is the peak (VmHWM) of the "
           "server's busiest process over the whole round. Steal is the machine's CPU time taken by the "
           "hypervisor during the measurement: where it is high, the figures of that row are shaky.\n")
out.append("| server | IP | conc | conn/s | p50 µs | p99 µs | CPU s/10k | vol. switches/conn | peak RSS KiB | steal % |")
out.append("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|")
cs = sorted({k[2] for k in rows})
for fam in sorted({k[1] for k in rows}):
    for c in cs:
        for name in order:
            if (name, fam, c) not in rows:
                continue
            g = lambda key: stat(name, fam, c, key)
            q = lambda key: fmt_ratio(ratio(name, fam, c, key)) if name != "baseline" else ""
            out.append(f"| {name} | v{fam} | {c} | {g('rate'):.0f}{q('rate')} | {g('p50'):.1f}{q('p50')} | "
                       f"{g('p99'):.1f}{q('p99')} | {g('cpu'):.3f}{q('cpu')} | {g('vcsw'):.2f} | "
                       f"{g('hwm'):.0f}{q('hwm')} | {g('steal'):.1f} |")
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

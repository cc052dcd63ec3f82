#!/usr/bin/env bash
# The README's two commands on freshly made minimal Debian 12 and 13
# systems, and nothing else: each a system built with `mmdebstrap
# --variant=minbase` (no make, no compiler, empty package lists) plus sudo,
# git and iproute2, and an ordinary user "dev" who may use sudo (without a
# password: nobody is there to type one). In it the project is cloned and
#   sh tools/dev run    must print the creation line, serve a client
#                       (bash's /dev/tcp, what a minimal system has) and
#                       exit 0 on SIGINT, the status Ctrl-C gives;
#   sh tools/dev test   must pass.
# Three times on each, each in a fresh copy of the system, so that each
# installs what it lacks itself: as root the way systemd-nspawn runs a
# container (no CAP_NET_ADMIN), as root with CAP_NET_ADMIN, and as dev.
# Then, once, on Debian 13: the README's package steps as dev (apt-get
# update, apt-get build-dep -y ./, make deb), which must leave the clone
# clean, and the package installed; and make image there, which must
# install what it lacks, build, and leave the clone clean too. Prints each command's wall time
# and the tests' pass and skip counts, with the skip reasons.
#
#   bash tests/fresh-machine.sh [GIT_REPOSITORY]    (as root; default: this one's HEAD)
#
# SUITES (default "bookworm trixie") names the Debian releases ("unstable"
# or "sid" too: its systems get Acquire::Check-Valid-Until "false", which
# its mirror needs), PACKAGE_ON (default trixie; empty for none) the one
# the package is built on, APT_OPTION another apt option for the systems
# made (the same one for a mirror of 12 or 13 that lags), JOBS the builds'
# parallelism (default: every CPU).
#
# Needs mmdebstrap, systemd-nspawn (systemd-container), slirp4netns and
# Debian's mirror. The containers share a network namespace of this
# script's own, with the mirror reached through slirp4netns, so that the
# server's port 3000 is never the host's. Where systemd-nspawn cannot start
# a container at all (this itself running in a container without the
# privileges), it says so and skips.
set -euo pipefail

src=$(cd "${1:-$(dirname "$0")/..}" && pwd)
mirror=${MIRROR:-http://deb.debian.org/debian}
read -r -a suites <<<"${SUITES:-bookworm trixie}"
package_on=${PACKAGE_ON-trixie}
jobs=${JOBS:-$(nproc)}

if ((EUID != 0)); then
  echo "fresh-machine: needs root (mmdebstrap, systemd-nspawn)" >&2
  exit 1
fi
for tool in mmdebstrap systemd-nspawn slirp4netns unshare nsenter git; do
  command -v "$tool" >/dev/null || { echo "fresh-machine: $tool is not installed" >&2; exit 1; }
done

began=$(date +%s%N)
work=$(mktemp -d /var/tmp/connserver-fresh.XXXXXX)
holder=
slirp=
cleanup() {
  local pid
  for pid in $slirp $holder; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# What the user does: clone, then the two commands. Written into the
# system; it reports on lines that begin with "RESULT".
cat >"$work/two-commands" <<'EOF'
#!/bin/bash
set -u
ms() { echo $((($(date +%s%N) - $1) / 1000000)); }
cd "$HOME" && git clone --quiet /srv/connserver.git connserver && cd connserver || exit 1
failed=0

set -m  # the server in a job of its own: started with SIGINT not ignored, as from a shell
start=$(date +%s%N)
sh tools/dev run >run.out 2>run.err </dev/null &
server=$!
created=
for ((i = 0; i < 18000; i++)); do  # up to 30 minutes: it installs and builds first
  if grep -qx 'Server created on address: localhost:3000' run.out; then created=$(ms "$start"); break; fi
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
served=no
if [[ -n "$created" ]]; then
  for ((i = 0; i < 100; i++)); do
    if exec 3<>/dev/tcp/127.0.0.1/3000; then
      read -r -t 5 -u 3 _ || true  # the server closes without a byte
      exec 3<&-
      break
    fi 2>/dev/null
    sleep 0.1
  done
  for ((i = 0; i < 50; i++)); do
    grep -q 'Got new connection from 127.0.0.1:' run.err && { served=yes; break; }
    sleep 0.1
  done
fi
kill -INT "$server" 2>/dev/null
wait "$server"
status=$?
echo "RESULT run: creation line after ${created:-(none)} ms, client served: $served, status after SIGINT: $status"
if [[ -z "$created" || $served != yes || $status != 0 ]]; then
  failed=1
  tail -n 40 run.out run.err
fi
grep '^tools/dev:' run.out | sed 's/^/RESULT   /'

start=$(date +%s%N)
sh tools/dev test >test.out 2>&1 </dev/null
status=$?
took=$(ms "$start")
summary=$(grep -E '^[0-9]+% tests passed' test.out | tail -n 1)
skipped=$(grep -c '(Skipped)$' test.out)
echo "RESULT test: status $status after $took ms: ${summary:-(no summary)}, $skipped of them skipped"
grep '^tools/dev:' test.out | sed 's/^/RESULT   /'
shared=$(grep -c '^note: no private network namespace' build/release/Testing/Temporary/LastTest.log)
echo "RESULT   tests on this machine's own loopback, for want of a private one: $shared"
sed -n '/tests\{0,1\} skipped, and why:$/,$p' test.out | sed 's/^/RESULT   /'
if ((status != 0)); then
  failed=1
  # ctest's list of the failed tests, then what each printed (the skip
  # reasons that end test.out would push it out of a plain tail).
  sed -n '/The following tests FAILED:/,/^Errors while running/p' test.out | sed 's/^/RESULT   /'
  sed -n '/\*\*\*Failed\|\*\*\*Timeout\|\*\*\*Exception/,/^ *[0-9]*\/[0-9]* Test *#/p' test.out | tail -n 80
  tail -n 20 test.out
fi
exit "$failed"
EOF

# The README's package steps, as dev with sudo, the commands as the README
# gives them: the lists first (a fresh machine's are empty), the build
# dependencies (-y: apt-get would ask), make deb, which must leave nothing
# in the clone git does not ignore, and the package installed.
cat >"$work/package-steps" <<'EOF'
#!/bin/bash
set -u
ms() { echo $((($(date +%s%N) - $1) / 1000000)); }
cd "$HOME" && git clone --quiet /srv/connserver.git package && cd package || exit 1
start=$(date +%s%N)
if ! { sudo apt-get update -q && sudo DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -q ./; } >../deps.out 2>&1 </dev/null; then
  echo "RESULT package: apt-get build-dep -y ./ failed"; tail -n 40 ../deps.out; exit 1
fi
echo "RESULT package: build dependencies installed in $(ms "$start") ms: $(grep -m1 'newly installed' ../deps.out)"
start=$(date +%s%N)
if ! make deb JOBS="${JOBS:-$(nproc)}" >../build.out 2>&1 </dev/null; then
  echo "RESULT package: make deb failed"; tail -n 60 ../build.out; exit 1
fi
echo "RESULT package: make deb took $(ms "$start") ms, warnings: $(grep -c 'warning:' ../build.out)"
grep 'warning:' ../build.out | sed 's/^/RESULT   /'
left=$(git status --porcelain)
if [[ -n $left ]]; then
  echo "RESULT package: the build left files git does not ignore:"; echo "$left"; exit 1
fi
debs=(build/deb/connserver_*.deb)
if ! sudo DEBIAN_FRONTEND=noninteractive apt-get install -y -q "./${debs[0]}" >../install.out 2>&1 </dev/null || [[ ! -x /usr/bin/connserver ]]; then
  echo "RESULT package: installing ${debs[0]} failed"; tail -n 40 ../install.out; exit 1
fi
echo "RESULT package: installed: $(dpkg-query -W connserver), unit $(dpkg -L connserver | grep 'connserver.service$')"
# Then the README's image step in the same clone: make image installs what
# it lacks (python3, the arm64 cross toolchain) before it builds.
start=$(date +%s%N)
if ! make image JOBS="${JOBS:-$(nproc)}" >../image.out 2>&1 </dev/null; then
  echo "RESULT image: make image failed"; tail -n 60 ../image.out; exit 1
fi
echo "RESULT image: make image took $(ms "$start") ms: $(grep '^index ' ../image.out)"
grep '^image/build.sh: ' ../image.out | cut -c1-300 | sed 's/^/RESULT   /'
left=$(git status --porcelain)
if [[ -n $left ]]; then
  echo "RESULT image: make image left files git does not ignore:"; echo "$left"; exit 1
fi
EOF
chmod 755 "$work/two-commands" "$work/package-steps"

# A minimal SUITE in $work/base, with the project's repository in it and
# the scripts below.
bootstrap() { # SUITE
  local suite=$1 start options=()
  [[ -z ${APT_OPTION-} ]] || options=(--aptopt="$APT_OPTION")
  # unstable's Release file is re-signed only now and then, and apt
  # refuses one past its Valid-Until date.
  [[ $suite != unstable && $suite != sid ]] || options+=(--aptopt='Acquire::Check-Valid-Until "false"')
  rm -rf "$work/base"
  echo "== fresh-machine: building a minimal Debian $suite in $work/base"
  start=$(date +%s%N)
  mmdebstrap --quiet --variant=minbase --include=sudo,git,iproute2 "${options[@]}" \
    --customize-hook='chroot "$1" useradd --create-home --shell /bin/bash --groups sudo dev' \
    --customize-hook='echo "dev ALL=(ALL:ALL) NOPASSWD: ALL" >"$1/etc/sudoers.d/dev"' \
    "$suite" "$work/base" "$mirror"
  echo "== fresh-machine: mmdebstrap took $((($(date +%s%N) - start) / 1000000)) ms"
  git clone --quiet --bare "$src" "$work/base/srv/connserver.git"
  echo "nameserver 10.0.2.3" >"$work/base/etc/resolv.conf"  # slirp4netns's resolver
  cp "$work/two-commands" "$work/package-steps" "$work/base/usr/local/bin/"
}

# A network namespace with the mirror in reach (slirp4netns: user-space
# NAT, nothing on the host changes) and a loopback of its own.
unshare --net -- sh -c "echo \$\$ >'$work/holder'; exec sleep infinity" &
for _ in $(seq 100); do [[ -s "$work/holder" ]] && break; sleep 0.05; done
holder=$(cat "$work/holder")
slirp4netns --configure --mtu=65520 --disable-host-loopback "$holder" tap0 >"$work/slirp.log" 2>&1 &
slirp=$!
for _ in $(seq 100); do
  [[ $(nsenter --net="/proc/$holder/ns/net" ip -o addr show tap0 2>/dev/null) == *'inet '* ]] && break
  sleep 0.05
done
if [[ $(nsenter --net="/proc/$holder/ns/net" ip -o addr show tap0 2>/dev/null) != *'inet '* ]]; then
  echo "== fresh-machine: SKIPPED: slirp4netns gave the containers no network: $(tr '\n' ' ' <"$work/slirp.log")"
  exit 0
fi

in_container() { # DIR NSPAWN_ARGS...
  local dir=$1
  shift
  nsenter --net="/proc/$holder/ns/net" timeout 3600 \
    systemd-nspawn --quiet --directory="$dir" --register=no --keep-unit --resolv-conf=off "$@"
}

failures=0
runs=0
run() { # NAME USER SCRIPT NSPAWN_ARGS...
  local name=$1 user=$2 script=$3
  shift 3
  runs=$((runs + 1))
  echo "== fresh-machine: $name"
  cp -a "$work/base" "$work/$name"
  # git clones only from a repository of the user's own.
  chroot "$work/$name" chown -R "$user:" /srv/connserver.git
  local start status=0
  start=$(date +%s%N)
  in_container "$work/$name" --setenv=JOBS="$jobs" "$@" "/usr/local/bin/$script" >"$work/$name.log" 2>&1 || status=$?
  grep '^RESULT' "$work/$name.log" | sed 's/^RESULT /   /' || true
  echo "   (the whole container run: $((($(date +%s%N) - start) / 1000000)) ms, status $status)"
  if ((status != 0)); then
    failures=$((failures + 1))
    grep -v '^RESULT' "$work/$name.log" | tail -n 80
  fi
  rm -rf "${work:?}/$name"
}

for suite in "${suites[@]}"; do
  bootstrap "$suite"
  if ! why=$(in_container "$work/base" true 2>&1); then
    echo "== fresh-machine: SKIPPED: systemd-nspawn cannot start a container here: $why"
    exit 0
  fi
  run "$suite-root-without-net-admin" root two-commands
  run "$suite-root-with-net-admin" root two-commands --capability=CAP_NET_ADMIN
  run "$suite-user" dev two-commands --user=dev --chdir=/home/dev
  if [[ $suite == "$package_on" ]]; then
    run "$suite-package" dev package-steps --user=dev --chdir=/home/dev
  fi
done

if ((failures)); then
  echo "== fresh-machine: $failures of $runs runs failed"
  exit 1
fi
echo "== fresh-machine: all passed in $((($(date +%s%N) - began) / 1000000)) ms"

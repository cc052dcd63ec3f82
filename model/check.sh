#!/usr/bin/env bash
# Checks model/handoff.pml exhaustively with spin: every configuration
# below must pass (no assertion violated, no invalid end state, the whole
# state space searched), and every seeded fault must be rejected, so the
# model cannot quietly stop describing something the code relies on.
#
# One verdict line per run, for people and scripts:
#   PASS config=NAME states=N depth=D time=Ts
#   PASS fault=NAME config=NAME rejected (WHAT) trail=N steps
# and FAIL lines otherwise; exits non-zero on any FAIL.
#
# Usage: model/check.sh [NAME...]   (configuration or fault names; all by default)
# MODEL_DEPTH sets the search depth bound (default 1000000).
set -euo pipefail

model="$(cd "$(dirname "$0")" && pwd)/handoff.pml"
for tool in spin gcc; do
  command -v "$tool" >/dev/null || { echo "FAIL $tool not found (apt-get install spin gcc)"; exit 1; }
done

# name: spin defines. NP producers putting K items each, NC consumers,
# capacity CAP; SERVE=1 lets the one producer serve items itself. The
# server runs p1c1-cap1 with serving; the others hold BlockingQueue to its
# own contract.
configs=(
  "p1c1-cap1-k3:-DNP=1 -DNC=1 -DCAP=1 -DK=3"
  "p1c1-cap2-k3:-DNP=1 -DNC=1 -DCAP=2 -DK=3"
  "p2c1-cap1-k2:-DNP=2 -DNC=1 -DCAP=1 -DK=2"
  "p2c2-cap2-k2:-DNP=2 -DNC=2 -DCAP=2 -DK=2"
  "p1c1-cap1-k3-serve:-DNP=1 -DNC=1 -DCAP=1 -DK=3 -DSERVE=1"
  "p1c1-cap1-k4-serve:-DNP=1 -DNC=1 -DCAP=1 -DK=4 -DSERVE=1"
)
# name:define:configuration it is checked in (one that can show it).
faults=(
  "notify-never-wakes:FAULT_NOTIFY_NEVER_WAKES:p1c1-cap1-k3-serve"
  "parked-after-check:FAULT_PARKED_AFTER_CHECK:p1c1-cap1-k3-serve"
  "word-after-check:FAULT_WORD_AFTER_CHECK:p1c1-cap1-k3-serve"
  "wake-keeps-word:FAULT_WAKE_KEEPS_WORD:p1c1-cap1-k3-serve"
  "notify-before-store:FAULT_NOTIFY_BEFORE_STORE:p1c1-cap1-k3-serve"
  "serve-past-queued:FAULT_SERVE_PAST_QUEUED:p1c1-cap1-k3-serve"
)
# Far deeper than any run reaches (a few hundred steps); a search that hit
# it would be incomplete, which is checked below.
depth=${MODEL_DEPTH:-1000000}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$model" "$work/handoff.pml"
cd "$work"

# Whether run NAME was asked for (every run when none was named).
wanted() {
  local name=$1 w
  shift
  (($# == 0)) && return 0
  for w; do [[ $w == "$name" ]] && return 0; done
  return 1
}

# Builds pan for the given defines (and extra C flags); exits on failure.
build() {
  local cflags=$1
  shift
  rm -f pan pan.* ./*.trail
  spin -a "$@" handoff.pml >spin.log 2>&1 || { cat spin.log; return 1; }
  # shellcheck disable=SC2086
  gcc -DSAFETY -DCOLLAPSE $cflags -O2 -w -o pan pan.c
}

# Whether pan's output in $1 shows a search that covered everything.
complete() {
  grep -q "Full statespace search" "$1" &&
    ! grep -qE "max search depth too small|depth limit reached|out of memory|aborting" "$1"
}

failed=0
passed_configs=0
rejected_faults=0

for entry in "${configs[@]}"; do
  name=${entry%%:*}
  read -ra defs <<<"${entry#*:}"
  wanted "$name" "$@" || continue
  if ! build "" "${defs[@]}"; then
    echo "FAIL config=$name (model does not build)"
    failed=1
    continue
  fi
  ./pan -m"$depth" >pan.out 2>&1 || true
  states=$(awk '/states, stored/ {print $1; exit}' pan.out)
  reached=$(sed -n 's/.*depth reached \([0-9]*\).*/\1/p' pan.out)
  secs=$(sed -n 's/^pan: elapsed time \([0-9.e+-]*\) seconds.*/\1/p' pan.out)
  if grep -q "errors: 0" pan.out && complete pan.out; then
    echo "PASS config=$name states=$states depth=$reached time=${secs}s"
    passed_configs=$((passed_configs + 1))
  else
    echo "FAIL config=$name states=${states:-?} ($(grep -m1 -E '^pan:|error' pan.out || echo 'incomplete search'))"
    grep -E "^pan:|errors:|error" pan.out | head -5 | sed 's/^/    /'
    echo "    reproduce: cd model && spin -a ${defs[*]} handoff.pml && gcc -DSAFETY -O2 -o pan pan.c && ./pan -m$depth && spin -t ${defs[*]} handoff.pml"
    failed=1
  fi
done

for entry in "${faults[@]}"; do
  IFS=: read -r name define config <<<"$entry"
  wanted "$name" "$@" || continue
  defs=()
  for c in "${configs[@]}"; do
    [[ ${c%%:*} == "$config" ]] && read -ra defs <<<"${c#*:}"
  done
  ((${#defs[@]})) || { echo "FAIL fault=$name (no configuration $config)"; failed=1; continue; }
  if ! build "-DREACH" "-D$define" "${defs[@]}"; then
    echo "FAIL fault=$name (model does not build)"
    failed=1
    continue
  fi
  # -i: look on for the shortest counterexample, which is the one kept.
  ./pan -m"$depth" -i >pan.out 2>&1 || true
  if grep -qE "errors: [1-9]" pan.out && [[ -f handoff.pml.trail ]]; then
    spin -t "-D$define" "${defs[@]}" handoff.pml >replay.out 2>&1 || true
    steps=$(sed -n 's/^spin: trail ends after \([0-9]*\) steps.*/\1/p' replay.out)
    what=$(sed -n 's/^spin: text of failed assertion: \(.*\)/assertion violated: \1/p' replay.out | head -1)
    [[ -n $what ]] || what="invalid end state"
    echo "PASS fault=$name config=$config rejected ($what) trail=${steps:-?} steps"
    rejected_faults=$((rejected_faults + 1))
  else
    echo "FAIL fault=$name config=$config NOT rejected: the model no longer shows this fault"
    failed=1
  fi
done

if ((failed)); then
  echo "model: FAILED"
  exit 1
fi
echo "model: $passed_configs configurations passed, $rejected_faults seeded faults rejected"

#!/usr/bin/env bash
# What tools/dev installs, and how, on the machines it meets: a table of
# cases, each run against a copy of tools/dev with stand-ins for apt-get,
# apt-cache, dpkg-query, sudo, id, make and cmake on an otherwise empty
# PATH. The stand-ins record the commands they are given; a case checks
# that record and tools/dev's exit status. Nothing is installed and no
# network is used: the stand-in apt-get "installs" by putting stand-ins
# for make, cmake and g++ on the PATH and marking GoogleTest installed.
#
#   bash tests/dev_install_test.sh TOOLS_DEV [default-folders]
#
# default-folders: instead, where tools/dev looks for a GoogleTest of
# its own when nothing says where (/usr/include, /usr/local/include): in a
# mount namespace (inside a user namespace) whose two folders are the
# case's; skipped (exit 77) where no such namespace can be made.
set -uo pipefail

dev=${1:?usage: dev_install_test.sh TOOLS_DEV [default-folders]}
mode=${2:-decisions}
dev=$(cd "$(dirname "$dev")" && pwd)/$(basename "$dev")
work=$(mktemp -d "${TMPDIR:-/tmp}/dev-install-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
real_path=$PATH
bin=$work/case/bin
state=$work/case/state
tree=$work/case/tree

# quiet NAME BODY: a stand-in that runs BODY (sh) with the real tools at
# hand. stub NAME BODY: one that first records its command line.
quiet() {
  printf '#!/bin/sh\nPATH=%s\n%s\n' "$real_path" "$2" >"$bin/$1"
  chmod 755 "$bin/$1"
}
stub() {
  quiet "$1" "echo \"$1 \$*\" >>'$state/commands'
$2"
}

# What apt-get install brings: make, cmake, g++ and GoogleTest.
install_tools() {
  stub make ""
  quiet cmake '[ "$1" = --version ] && echo "cmake version 3.25.1"'
  quiet g++ ""
  echo libgtest-dev >>"$state/installed"
}

# The machine of one case, from its words:
#   tools         make, cmake and g++ are there, GoogleTest is installed
#   empty-lists   the package lists know no package until apt-get update
#   stale-lists   the lists know the packages, but installing fails until
#                 apt-get update (the archive has moved on since)
#   broken-lists  installing fails even after apt-get update
#   update-fails  apt-get update fails
#   no-apt        there is no apt-get
#   user          not root
#   sudo          sudo is there
#   no-gtest-package   the tools are there, GoogleTest's package is not
#   cmake-3.24    (with tools) the cmake there is 3.24.2; cmake-4: 4.0.2
machine() {
  local words=" $* " tool flag uid=0
  rm -rf "$work/case"
  mkdir -p "$bin" "$state" "$work/case/include" "$tree/tools" "$tree/build/release/bin"
  cp "$dev" "$tree/tools/dev"
  : >"$state/commands"
  : >"$state/installed"
  for tool in sh dirname grep sed; do
    ln -s "$(command -v "$tool")" "$bin/$tool"
  done
  for flag in empty-lists stale-lists broken-lists update-fails; do
    [[ $words != *" $flag "* ]] || : >"$state/$flag"
  done
  # The server that `run` becomes.
  printf '#!/bin/sh\necho "connserver $*" >>"%s/commands"\n' "$state" >"$tree/build/release/bin/connserver"
  chmod 755 "$tree/build/release/bin/connserver"

  [[ $words != *" tools "* ]] || install_tools
  [[ $words != *" no-gtest-package "* ]] || { install_tools && : >"$state/installed"; }
  [[ $words != *" cmake-3.24 "* ]] || quiet cmake '[ "$1" = --version ] && echo "cmake version 3.24.2"'
  [[ $words != *" cmake-4 "* ]] || quiet cmake '[ "$1" = --version ] && echo "cmake version 4.0.2"'
  [[ $words != *" user "* ]] || uid=1000
  quiet id "[ \"\$1\" = -u ] && { [ -n \"\${AS_ROOT-}\" ] && echo 0 || echo $uid; }"
  [[ $words != *" sudo "* ]] || stub sudo "AS_ROOT=yes PATH='$bin'; export AS_ROOT PATH; exec \"\$@\""
  quiet dpkg-query "grep -qx \"\$3\" '$state/installed' && echo 'install ok installed'"
  quiet apt-cache "if [ -e '$state/updated' ] || [ ! -e '$state/empty-lists' ]; then
  echo '  Candidate: 1.0-1'
else
  echo '  Candidate: (none)'
fi"
  [[ $words == *" no-apt "* ]] || stub apt-get "[ \"\$(PATH='$bin' id -u)\" = 0 ] || { echo 'apt-get: not root' >&2; exit 100; }
case \" \$* \" in
  *' update '*)
    [ ! -e '$state/update-fails' ] || exit 100
    : >'$state/updated' ;;
  *' install '*)
    [ ! -e '$state/broken-lists' ] || exit 100
    [ ! -e '$state/empty-lists' ] || [ -e '$state/updated' ] || exit 100
    [ ! -e '$state/stale-lists' ] || [ -e '$state/updated' ] || exit 100
    '$work/case/install-tools' ;;
esac"
  # The stand-in apt-get's install, as a program of its own.
  { echo "#!$BASH"; declare -f quiet stub install_tools
    printf 'real_path=%q bin=%q state=%q\ninstall_tools\n' "$real_path" "$bin" "$state"; } >"$work/case/install-tools"
  chmod 755 "$work/case/install-tools"
}

failures=0
# How a case runs tools/dev: with a folder of its own to look in for
# GoogleTest, or (the default-folders cases) in its own mount namespace.
include_setting=(DEV_INCLUDE_DIRS="$work/case/include")
run_in=()
# check NAME "MACHINE WORDS" run|test STATUS COMMANDS [TEXT IN THE OUTPUT]
check() {
  local name=$1 words=$2 command=$3 want_status=$4 want=$5 text=${6-} status=0 got
  machine $words
  [[ -z ${headers_in-} ]] || { mkdir -p "$work/case/$headers_in/gtest" && : >"$work/case/$headers_in/gtest/gtest.h"; }
  (cd "$tree" && "${run_in[@]}" env -i PATH="$bin" "${include_setting[@]}" "$bin/sh" tools/dev "$command") \
    >"$work/case/output" 2>&1 || status=$?
  got=$(cat "$state/commands")
  if [[ $status -ne $want_status || $got != "$want" ]] ||
    { [[ -n $text ]] && ! grep -qF -- "$text" "$work/case/output"; }; then
    failures=$((failures + 1))
    echo "FAIL: $name: status $status (wanted $want_status)"
    echo "  commands:" && sed 's/^/    /' <<<"$got"
    echo "  wanted:" && sed 's/^/    /' <<<"$want"
    [[ -z $text ]] || echo "  wanted in the output: $text"
    echo "  output:" && sed 's/^/    /' "$work/case/output"
  else
    echo "ok: $name"
  fi
}

all="make cmake g++ libgtest-dev"
update="apt-get -q -o DPkg::Lock::Timeout=300 update"
install() { echo "apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=300 $1"; }
finish() {
  if ((failures)); then
    echo "$failures case(s) failed"
    exit 1
  fi
  echo "all cases passed"
  exit 0
}

if [[ $mode == default-folders ]]; then
  mount_folders='mount --bind "$1/usr-include" /usr/include && mount --bind "$1/local-include" /usr/local/include &&
    shift && exec "$@"'
  mkdir -p "$work/probe/usr-include" "$work/probe/local-include"
  if ! unshare --user --map-root-user --mount "$BASH" -c "$mount_folders" sh "$work/probe" true 2>/dev/null; then
    echo "$0: Skipped"
    echo "no mount namespace with /usr/include and /usr/local/include mounted over (unshare --user --mount failed)"
    exit 77
  fi
  include_setting=()
  run_in=(unshare --user --map-root-user --mount "$BASH" -c "mkdir -p \"\$1/usr-include\" \"\$1/local-include\" &&
    $mount_folders" sh "$work/case")
  headers_in=usr-include check "GoogleTest's headers in /usr/include without its package: nothing to install" \
    "no-gtest-package" test 0 "make test"
  headers_in=local-include check "GoogleTest built and installed in /usr/local/include: nothing to install" \
    "no-gtest-package" test 0 "make test"
  headers_in= check "GoogleTest in neither folder: its package installed" \
    "no-gtest-package" test 0 "$(install libgtest-dev)
make test"
  finish
fi

check "everything installed: no apt-get, straight to make" \
  "tools" test 0 "make test"
check "everything installed: run builds the server and becomes it" \
  "tools" run 0 "make server
connserver "
check "empty package lists: update first, then one install" \
  "empty-lists" test 0 "$update
$(install "$all")
make test"
check "the server alone needs no GoogleTest" \
  "empty-lists" run 0 "$update
$(install "make cmake g++")
make server
connserver "
check "stale package lists: the install fails, update, install again" \
  "stale-lists" test 0 "$(install "$all")
$update
$(install "$all")
make test"
check "the install fails after an update: stop, naming what is missing" \
  "empty-lists broken-lists" test 1 "$update
$(install "$all")" "still missing: make, cmake, a C++ compiler (g++) to build the server, and GoogleTest (libgtest-dev) to build the tests"
check "the update fails: stop" \
  "empty-lists update-fails" test 1 "$update" "apt-get update failed"
check "not root, with sudo: every apt-get through sudo" \
  "user sudo stale-lists" test 0 "sudo $(install "$all")
$(install "$all")
sudo $update
$update
sudo $(install "$all")
$(install "$all")
make test"
check "not root, with sudo: says it installs through sudo" \
  "user sudo no-gtest-package" test 0 "sudo $(install libgtest-dev)
$(install libgtest-dev)
make test" "; installing: sudo apt-get install libgtest-dev"
check "root: says it installs, without sudo" \
  "no-gtest-package" test 0 "$(install libgtest-dev)
make test" "; installing: apt-get install libgtest-dev"
check "cmake 3.24: stop, naming the version needed" \
  "tools cmake-3.24" test 1 "" "cmake 3.24 is too old: the build needs 3.25 or later"
check "cmake 4: new enough" \
  "tools cmake-4" test 0 "make test"
check "not root, without sudo: stop, saying what to run as root" \
  "user empty-lists" test 1 "" "installing needs root and there is no sudo: as root, apt-get update && apt-get install $all"
check "no apt-get: stop, naming what is missing" \
  "no-apt" test 1 "" "this machine has no apt-get"
finish

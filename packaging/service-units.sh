#!/bin/sh
# Writes connserver.service and the template connserver@.service from
# connserver.service.in:
#
#   packaging/service-units.sh IN BINDIR OUTDIR
#
# BINDIR is the absolute directory of the installed binary. The two units
# differ only where an instance must: its description names the instance,
# and it takes its listening socket from connserver.socket by name
# (Sockets=), as connserver.service does by its own name. Everything else,
# the sandbox, readiness, restarts and start limit, is the same text.
set -eu
[ $# -eq 3 ] || { echo "usage: $0 IN BINDIR OUTDIR" >&2; exit 2; }
in=$1 bindir=$2 out=$3
case $bindir in
  /*) ;;
  *) echo "$0: BINDIR must be absolute: $bindir" >&2; exit 2 ;;
esac
sed -e "s|@CMAKE_INSTALL_FULL_BINDIR@|$bindir|" \
    -e 's|@INSTANCE_DESCRIPTION@||' \
    -e '/^@SHARED_SOCKET@$/d' \
    "$in" >"$out/connserver.service"
sed -e "s|@CMAKE_INSTALL_FULL_BINDIR@|$bindir|" \
    -e 's|@INSTANCE_DESCRIPTION@|, instance %i|' \
    -e 's|^@SHARED_SOCKET@$|# Every instance serves the one listening socket of connserver.socket,\
# beside connserver.service and the other instances: the kernel hands each\
# connection to one of them. The socket starts connserver.service only\
# when a client comes while none of them runs.\
Sockets=connserver.socket|' \
    "$in" >"$out/connserver@.service"

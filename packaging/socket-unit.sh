#!/bin/sh
# Writes connserver.socket from connserver.socket.in for a systemd version:
#
#   packaging/socket-unit.sh IN OUT [SYSTEMD_VERSION]
#
# SocketProtocol=mptcp came with systemd 257 (Debian 13); an older systemd
# warns about an unknown setting and ignores it, so there the socket is
# plain TCP and the unit says so. Without SYSTEMD_VERSION the version is
# that of the systemd installed here (dpkg, else systemctl --version), and
# plain TCP when there is none.
set -eu
[ $# -ge 2 ] || { echo "usage: $0 IN OUT [SYSTEMD_VERSION]" >&2; exit 2; }
in=$1 out=$2 version=${3:-}
if [ -z "$version" ]; then
  version=$(dpkg-query -W -f='${Version}' systemd 2>/dev/null || true)
fi
if [ -z "$version" ] && command -v systemctl >/dev/null 2>&1; then
  version=$(systemctl --version 2>/dev/null | sed -n '1s/^systemd \([0-9]*\).*/\1/p')
fi
major=$(printf '%s\n' "$version" | sed -n 's/^\([0-9]*\).*/\1/p')
if [ -n "$major" ] && [ "$major" -ge 257 ]; then
  protocol='# Multipath TCP; plain TCP clients are served the same way. On a kernel\n# without it this socket fails to start, and the server, which only Wants=\n# it, opens port 3000 itself, with plain TCP.\nSocketProtocol=mptcp'
else
  protocol='# Plain TCP: this systemd (before 257) has no SocketProtocol= setting.'
fi
sed "s|^@SOCKET_PROTOCOL@\$|$protocol|" "$in" >"$out"

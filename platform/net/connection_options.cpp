/*
 * Sets five options on a socket, reads them back, and judges from such readings whether accepted
 * sockets get them from the listener or must each be given them.
 */
#include "platform/net/connection_options.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace connserver {
namespace {

// The two switches compare as on or off, since a non-zero reading need not be 1; the timings and
// the count must match exactly, so a keepIdle of 7200 against 15 fails.
bool HasWanted(const ConnectionOptionValues& v) noexcept {
  const ConnectionOptionValues& want = kWantedConnectionOptions;
  return (v.noDelay != 0) == (want.noDelay != 0) && (v.keepAlive != 0) == (want.keepAlive != 0) &&
         v.keepIdle == want.keepIdle && v.keepInterval == want.keepInterval && v.keepCount == want.keepCount;
}

}  // namespace

int GetIntOption(int fd, int level, int name, int& value) noexcept {
  socklen_t len = sizeof value;
  if (::getsockopt(fd, level, name, &value, &len) != 0) {
    return errno;
  }
  // A shorter length means that only part of `value` was filled in, so it cannot be used as an
  // int.
  return len == sizeof value ? 0 : EINVAL;
}

int SetIntOption(int fd, int level, int name, int value) noexcept {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0 ? 0 : errno;
}

bool SetConnectionOptions(int fd) noexcept {
  const ConnectionOptionValues& want = kWantedConnectionOptions;
  // Every one is tried: a kernel that lacks one still gets the others.
  bool all = SetIntOption(fd, IPPROTO_TCP, TCP_NODELAY, want.noDelay) == 0;
  // &= evaluates its right side even when `all` is already false; && would skip the remaining
  // options after one failure.
  all &= SetIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, want.keepAlive) == 0;
  all &= SetIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, want.keepIdle) == 0;
  all &= SetIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, want.keepInterval) == 0;
  all &= SetIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, want.keepCount) == 0;
  return all;
}

std::optional<ConnectionOptionValues> ReadConnectionOptions(int fd) noexcept {
  ConnectionOptionValues v;
  if (GetIntOption(fd, IPPROTO_TCP, TCP_NODELAY, v.noDelay) == 0 &&
      GetIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, v.keepAlive) == 0 &&
      GetIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, v.keepIdle) == 0 &&
      GetIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, v.keepInterval) == 0 &&
      GetIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, v.keepCount) == 0) {
    return v;
  }
  return std::nullopt;
}

OptionSource ChooseOptionSource(bool listenerTookThem,
                                std::span<const std::optional<ConnectionOptionValues>> accepted) noexcept {
  // A nullopt counts as a mismatch and is tested before the dereference. all_of is true for an
  // empty span, hence the separate empty() check below.
  const bool allWanted =
      std::all_of(accepted.begin(), accepted.end(), [](const auto& values) { return values && HasWanted(*values); });
  return listenerTookThem && !accepted.empty() && allWanted ? OptionSource::kListener : OptionSource::kPerConnection;
}

}  // namespace connserver

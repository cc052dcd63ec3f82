#include "platform/net/connection_options.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace connserver {
namespace {

bool ReadInt(int fd, int level, int name, int& value) noexcept {
  socklen_t len = sizeof value;
  return ::getsockopt(fd, level, name, &value, &len) == 0 && len == sizeof value;
}

// Booleans read back as any non-zero value where they are on; the kernel
// has reported them as 1, but nothing promises that.
bool HasWanted(const ConnectionOptionValues& v) noexcept {
  const ConnectionOptionValues& want = kWantedConnectionOptions;
  return (v.noDelay != 0) == (want.noDelay != 0) && (v.keepAlive != 0) == (want.keepAlive != 0) &&
         v.keepIdle == want.keepIdle && v.keepInterval == want.keepInterval && v.keepCount == want.keepCount;
}

}  // namespace

std::optional<ConnectionOptionValues> ReadConnectionOptions(int fd) noexcept {
  ConnectionOptionValues v;
  if (ReadInt(fd, IPPROTO_TCP, TCP_NODELAY, v.noDelay) && ReadInt(fd, SOL_SOCKET, SO_KEEPALIVE, v.keepAlive) &&
      ReadInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, v.keepIdle) && ReadInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, v.keepInterval) &&
      ReadInt(fd, IPPROTO_TCP, TCP_KEEPCNT, v.keepCount)) {
    return v;
  }
  return std::nullopt;
}

OptionSource ChooseOptionSource(bool listenerTookThem,
                                std::span<const std::optional<ConnectionOptionValues>> accepted) noexcept {
  if (!listenerTookThem || accepted.empty()) {
    return OptionSource::kPerConnection;
  }
  for (const auto& values : accepted) {
    if (!values || !HasWanted(*values)) {
      return OptionSource::kPerConnection;
    }
  }
  return OptionSource::kListener;
}

}  // namespace connserver

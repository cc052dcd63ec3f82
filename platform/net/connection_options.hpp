#pragma once

#include <netinet/in.h>

#include <optional>
#include <span>

// For C libraries that do not name Multipath TCP's protocol yet.
#ifndef IPPROTO_MPTCP
#define IPPROTO_MPTCP 262
#endif

namespace connserver {

// Reads or sets the int socket option `name` of `level` on `fd`; returns 0,
// or the errno of the failed call (EINVAL for a value that is no int).
[[nodiscard]] int GetIntOption(int fd, int level, int name, int& value) noexcept;
[[nodiscard]] int SetIntOption(int fd, int level, int name, int value) noexcept;

// The five settings every accepted connection carries.
struct ConnectionOptionValues {
  int noDelay = 0;        // TCP_NODELAY
  int keepAlive = 0;      // SO_KEEPALIVE
  int keepIdle = 0;       // TCP_KEEPIDLE, seconds
  int keepInterval = 0;   // TCP_KEEPINTVL, seconds
  int keepCount = 0;      // TCP_KEEPCNT, probes

  bool operator==(const ConnectionOptionValues&) const = default;
};

// The values SetConnectionOptions sets.
inline constexpr ConnectionOptionValues kWantedConnectionOptions{1, 1, 15, 15, 9};

// Tries to set all five of kWantedConnectionOptions on `fd`; returns whether
// every one was set. The kernel may copy a listener's to what it accepts.
[[nodiscard]] bool SetConnectionOptions(int fd) noexcept;

// The five as `fd` reports them; nullopt when any getsockopt fails.
std::optional<ConnectionOptionValues> ReadConnectionOptions(int fd) noexcept;

// Where accepted connections get the five from.
enum class OptionSource {
  kUnknown,        // nothing accepted yet: the first connection decides
  kListener,       // the kernel copies them from the listener
  kPerConnection,  // each accepted socket is given them itself
};

// kListener only when the listener took all five and every accepted socket
// probed (at least one) reads back the wanted values (a boolean as non-zero).
OptionSource ChooseOptionSource(bool listenerTookThem,
                                std::span<const std::optional<ConnectionOptionValues>> accepted) noexcept;

}  // namespace connserver

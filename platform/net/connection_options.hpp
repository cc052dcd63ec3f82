#pragma once

#include <optional>
#include <span>

namespace connserver {

// The five settings every accepted connection carries, as getsockopt
// reports them on one socket.
struct ConnectionOptionValues {
  int noDelay = 0;        // TCP_NODELAY, wanted on
  int keepAlive = 0;      // SO_KEEPALIVE, wanted on
  int keepIdle = 0;       // TCP_KEEPIDLE, wanted 15 s
  int keepInterval = 0;   // TCP_KEEPINTVL, wanted 15 s
  int keepCount = 0;      // TCP_KEEPCNT, wanted 9 probes

  bool operator==(const ConnectionOptionValues&) const = default;
};

// The values SetConnectionOptions sets.
inline constexpr ConnectionOptionValues kWantedConnectionOptions{1, 1, 15, 15, 9};

// Reads the five back from `fd`; nullopt when any getsockopt fails.
std::optional<ConnectionOptionValues> ReadConnectionOptions(int fd) noexcept;

// Where accepted connections get the five from.
enum class OptionSource {
  kUnknown,        // nothing accepted yet: the first connection decides
  kListener,       // the kernel copies them from the listener to each accepted socket
  kPerConnection,  // each accepted socket is given them itself
};

// The decision, from what was learnt once: whether the listener took all
// five, and what accepted sockets read back (one entry per socket probed;
// nullopt where a read failed). The listener's copies can be relied on only
// when it took every one and every probed socket carries exactly the wanted
// values; anything else, or nothing probed, means per connection.
OptionSource ChooseOptionSource(bool listenerTookThem,
                                std::span<const std::optional<ConnectionOptionValues>> accepted) noexcept;

}  // namespace connserver

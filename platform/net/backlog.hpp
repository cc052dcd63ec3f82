#pragma once

#include <string_view>

namespace connserver {

// Backlog used when the kernel's limit cannot be read or makes no sense.
inline constexpr int kDefaultBacklog = 128;

// The backlog named by the contents of /proc/sys/net/core/somaxconn: its
// first whitespace-separated field as a positive decimal number, capped at
// the largest value listen(2) takes. kDefaultBacklog when the first field
// is missing, not all digits, or zero.
int ParseBacklog(std::string_view contents) noexcept;

// The listen backlog for this process: /proc/sys/net/core/somaxconn read
// once, on the first call, and parsed by ParseBacklog; kDefaultBacklog when
// the file cannot be read. Thread-safe.
int ListenBacklog() noexcept;

}  // namespace connserver

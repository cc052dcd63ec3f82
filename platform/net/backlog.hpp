#pragma once

#include <string_view>

namespace connserver {

// Backlog used when the kernel's limit cannot be read or makes no sense.
inline constexpr int kDefaultBacklog = 128;

// The first whitespace-separated field of /proc/sys/net/core/somaxconn's
// `contents` as a positive decimal, capped at INT_MAX; kDefaultBacklog when
// it is missing, not all digits, or zero.
int ParseBacklog(std::string_view contents) noexcept;

// The listen backlog: somaxconn read once and parsed by ParseBacklog;
// kDefaultBacklog when it cannot be read. Thread-safe.
int ListenBacklog() noexcept;

}  // namespace connserver

#pragma once

#include <string_view>

namespace connserver {

// Writes all of `data` to `fd`, retrying short and interrupted writes and
// waiting for room where `fd` is non-blocking (a flag of the open file,
// which whoever started us may have set); returns the failed write's errno,
// or 0. A pipe with no reader raises SIGPIPE (EPIPE when it is ignored).
[[nodiscard]] int WriteAll(int fd, std::string_view data) noexcept;

}  // namespace connserver

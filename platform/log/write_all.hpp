#pragma once

#include <string_view>

namespace connserver {

// Writes all of `data` to `fd`, retrying short and interrupted writes and
// waiting for room where `fd` is non-blocking (O_NONBLOCK belongs to the
// open file, which whoever started us shares and may have set), and
// returns the errno of the write that failed, or 0. A write to a pipe with
// no reader raises SIGPIPE as usual; when SIGPIPE is ignored it fails with
// EPIPE instead.
int WriteAll(int fd, std::string_view data) noexcept;

}  // namespace connserver

#pragma once

#include <string_view>

#include "platform/base/error.hpp"

namespace connserver {

// Opens /dev/null (or, lacking it, a path-only descriptor of "/") on each
// of descriptors 0, 1 and 2 that is closed. Call it first thing in main:
// otherwise the first sockets would take those numbers, and a line meant
// for standard output or error would go to a client. Fails only when no
// placeholder can be opened at all, e.g. under an RLIMIT_NOFILE below 3.
Error ReserveStandardDescriptors();

// Writes `line` to standard output at once, with one write (retried only if
// short or interrupted), bypassing any buffering. Failures are ignored, as
// for log lines.
void PrintLine(std::string_view line) noexcept;

}  // namespace connserver

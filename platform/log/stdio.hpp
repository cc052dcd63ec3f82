#pragma once

#include <string_view>

#include "platform/base/error.hpp"

namespace connserver {

// Opens /dev/null (lacking it, a path-only descriptor of "/") on each of
// descriptors 0, 1 and 2 that is closed, so that no socket takes one and
// gets a line meant for standard output or error. Call it in main before
// anything opens a descriptor.
// Fails only when nothing can be opened (an RLIMIT_NOFILE below 3).
Error ReserveStandardDescriptors();

// Writes `line` to standard output at once, unbuffered (WriteAll); failures
// are ignored, as for log lines.
void PrintLine(std::string_view line) noexcept;

}  // namespace connserver

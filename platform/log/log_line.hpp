#pragma once

#include <ctime>
#include <span>
#include <string>
#include <string_view>

namespace connserver {

// Length of the date-and-time prefix "YYYY/MM/DD HH:MM:SS ".
inline constexpr std::size_t kLogPrefixSize = 20;

// Writes the prefix for the broken-down local time `tm` into `out`. Years
// outside 0..9999 are written modulo 10000; no log line is that far off.
void FormatLogPrefix(const std::tm& tm, std::span<char, kLogPrefixSize> out) noexcept;

// The prefix for `when` in the process's time zone; each thread keeps the
// last second it formatted, so lines within one second convert no time.
void LocalLogPrefix(std::time_t when, std::span<char, kLogPrefixSize> out) noexcept;

// The line for `message` logged at `when`: prefix, message, and a newline
// unless the message ends with one.
std::string ComposeLogLine(std::time_t when, std::string_view message);

// Makes that line in place: the message, `size` bytes, already sits at
// `line` + kLogPrefixSize with room for one byte more. Returns the line's
// length.
std::size_t FinishLogLine(std::time_t when, char* line, std::size_t size) noexcept;

}  // namespace connserver

// Fuzzes the parsing of the kernel's somaxconn text: any bytes must give a
// usable backlog, and one that agrees with a plain reading of the first field.

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/net/backlog.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const int backlog = connserver::ParseBacklog(text);
  if (backlog <= 0) {
    __builtin_trap();
  }
  // A reference reading: skip blanks, take the digits of the first field.
  std::size_t i = text.find_first_not_of(" \t\n\r\v\f");
  if (i == std::string_view::npos) {
    if (backlog != connserver::kDefaultBacklog) __builtin_trap();
    return 0;
  }
  const std::size_t end = text.find_first_of(" \t\n\r\v\f", i);
  const std::string_view field = text.substr(i, end == std::string_view::npos ? text.size() - i : end - i);
  long long value = 0;
  for (const char c : field) {
    if (c < '0' || c > '9') {
      if (backlog != connserver::kDefaultBacklog) __builtin_trap();
      return 0;
    }
    value = value * 10 + (c - '0');
    if (value > INT_MAX) value = INT_MAX;
  }
  const long long want = value == 0 ? connserver::kDefaultBacklog : value;
  if (backlog != want) __builtin_trap();
  return 0;
}

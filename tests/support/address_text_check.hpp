#pragma once

// Judges a peer address text against the address it came from, for the unit
// tests and the fuzzer alike. Deliberately built differently from the
// formatter: values are checked by parsing the text back with inet_pton, and
// the RFC 5952 rules are checked on the shape of the text (which run the
// "::" stands for, what explicit zero groups are left around it), never by
// computing the expected text. Together those rules admit exactly one text
// per address, so a text that passes is the text.
//
// Each check returns "" when the text is right, otherwise what is wrong with
// it, so callers decide how to fail (a gtest assertion, __builtin_trap).

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace connserver::address_check {

inline std::string Quote(std::string_view text) { return "\"" + std::string(text) + "\""; }

inline std::uint32_t PortOf(const in_port_t& net_port) {
  std::array<std::uint8_t, 2> bytes;
  std::memcpy(bytes.data(), &net_port, bytes.size());
  return static_cast<std::uint32_t>(bytes[0]) << 8 | bytes[1];
}

// `digits` must be `value` in decimal with no sign and no leading zeros.
inline std::string CheckDecimal(std::string_view digits, std::uint64_t value, std::string_view what) {
  if (digits.empty() || digits.size() > 10) {
    return std::string(what) + " " + Quote(digits) + " has the wrong number of digits";
  }
  if (digits.size() > 1 && digits[0] == '0') {
    return std::string(what) + " " + Quote(digits) + " has a leading zero";
  }
  std::uint64_t parsed = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      return std::string(what) + " " + Quote(digits) + " is not decimal";
    }
    parsed = parsed * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (parsed != value) {
    return std::string(what) + " " + Quote(digits) + " should be " + std::to_string(value);
  }
  return "";
}

// Splits "host:port" at the last colon and checks the port.
inline std::string SplitPort(std::string_view text, std::uint32_t port, std::string_view& host) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return "no port in " + Quote(text);
  }
  host = text.substr(0, colon);
  return CheckDecimal(text.substr(colon + 1), port, "port");
}

inline std::string CheckDotted(std::string_view host, const std::uint8_t* octets) {
  std::size_t begin = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t end = i == 3 ? host.size() : host.find('.', begin);
    if (end == std::string_view::npos) {
      return "too few octets in " + Quote(host);
    }
    const std::string_view octet = host.substr(begin, end - begin);
    if (octet.size() > 3) {
      return "octet " + Quote(octet) + " is too long";
    }
    if (std::string error = CheckDecimal(octet, octets[i], "octet"); !error.empty()) {
      return error;
    }
    begin = end + 1;
  }
  // Second opinion on the value from libc.
  std::array<std::uint8_t, 4> parsed{};
  if (::inet_pton(AF_INET, std::string(host).c_str(), parsed.data()) != 1 ||
      std::memcmp(parsed.data(), octets, parsed.size()) != 0) {
    return "inet_pton does not read " + Quote(host) + " back as the address";
  }
  return "";
}

inline std::string CheckIpv4Text(const sockaddr_in& addr, std::string_view text) {
  std::string_view host;
  if (std::string error = SplitPort(text, PortOf(addr.sin_port), host); !error.empty()) {
    return error;
  }
  std::array<std::uint8_t, 4> octets;
  std::memcpy(octets.data(), &addr.sin_addr, octets.size());
  return CheckDotted(host, octets.data());
}

inline std::string CheckZone(std::string_view zone, std::uint32_t scope_id) {
  if (zone.empty()) {
    return "empty zone";
  }
  std::array<char, IF_NAMESIZE> name{};
  if (::if_indextoname(scope_id, name.data()) != nullptr) {
    if (zone != std::string_view(name.data()) || ::if_nametoindex(std::string(zone).c_str()) != scope_id) {
      return "zone " + Quote(zone) + " should be the interface name " + Quote(name.data());
    }
    return "";
  }
  return CheckDecimal(zone, scope_id, "zone index");
}

// One side of a "::" (or the whole host when there is none): groups of one
// to four lower-case hex digits, no leading zeros, separated by single
// colons. Appends whether each group is zero.
inline std::string CheckGroups(std::string_view part, std::vector<bool>& zero) {
  if (part.empty()) {
    return "";
  }
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = part.find(':', begin);
    const std::string_view group = part.substr(begin, end == std::string_view::npos ? part.npos : end - begin);
    if (group.empty() || group.size() > 4) {
      return "group " + Quote(group) + " has the wrong number of digits";
    }
    for (char c : group) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
        return "group " + Quote(group) + " is not lower-case hex";
      }
    }
    if (group.size() > 1 && group[0] == '0') {
      return "group " + Quote(group) + " has a leading zero";
    }
    zero.push_back(group == "0");
    if (end == std::string_view::npos) {
      return "";
    }
    begin = end + 1;
  }
}

// Lengths of the runs of zero groups in `zero`.
inline std::vector<std::size_t> ZeroRuns(const std::vector<bool>& zero) {
  std::vector<std::size_t> runs;
  std::size_t run = 0;
  for (bool z : zero) {
    if (z) {
      ++run;
    } else if (run != 0) {
      runs.push_back(run);
      run = 0;
    }
  }
  if (run != 0) {
    runs.push_back(run);
  }
  return runs;
}

inline std::string CheckIpv6Host(std::string_view host, const std::uint8_t* bytes) {
  std::array<std::uint8_t, 16> parsed{};
  if (::inet_pton(AF_INET6, std::string(host).c_str(), parsed.data()) != 1 ||
      std::memcmp(parsed.data(), bytes, parsed.size()) != 0) {
    return "inet_pton does not read " + Quote(host) + " back as the address";
  }

  const std::size_t gap = host.find("::");
  if (gap != std::string_view::npos && host.find(':', gap + 2) == gap + 2) {
    return "\":::\" in " + Quote(host);
  }
  if (gap != std::string_view::npos && host.find("::", gap + 1) != std::string_view::npos) {
    return "more than one \"::\" in " + Quote(host);
  }

  std::vector<bool> before;
  std::vector<bool> after;
  if (std::string error = CheckGroups(gap == std::string_view::npos ? host : host.substr(0, gap), before);
      !error.empty()) {
    return error;
  }
  if (gap != std::string_view::npos) {
    if (std::string error = CheckGroups(host.substr(gap + 2), after); !error.empty()) {
      return error;
    }
  }
  const std::size_t written = before.size() + after.size();
  const std::size_t compressed = gap == std::string_view::npos ? 0 : 8 - written;
  if (gap == std::string_view::npos && written != 8) {
    return Quote(host) + " has " + std::to_string(written) + " groups";
  }
  if (gap != std::string_view::npos && written > 6) {
    return "\"::\" in " + Quote(host) + " stands for a single group";
  }
  // The "::" must swallow its whole run, not leave a zero group beside it.
  if (gap != std::string_view::npos && ((!before.empty() && before.back()) || (!after.empty() && after.front()))) {
    return "\"::\" in " + Quote(host) + " leaves part of its zero run written out";
  }
  // No written-out run may be one that should have been the "::": one of two
  // or more groups when there is none, one as long before it (the first of
  // equal runs wins), one longer after it.
  const std::size_t floor = compressed < 2 ? 2 : compressed;
  for (std::size_t run : ZeroRuns(before)) {
    if (run >= floor) {
      return "a run of " + std::to_string(run) + " zero groups should be \"::\" in " + Quote(host);
    }
  }
  for (std::size_t run : ZeroRuns(after)) {
    if (run > compressed && run >= 2) {
      return "a run of " + std::to_string(run) + " zero groups should be \"::\" in " + Quote(host);
    }
  }
  return "";
}

inline std::string CheckIpv6Text(const sockaddr_in6& addr, std::string_view text) {
  std::array<std::uint8_t, 16> bytes;
  std::memcpy(bytes.data(), &addr.sin6_addr, bytes.size());
  const std::uint32_t port = PortOf(addr.sin6_port);

  bool mapped = bytes[10] == 0xff && bytes[11] == 0xff;
  for (std::size_t i = 0; i < 10; ++i) {
    mapped = mapped && bytes[i] == 0;
  }
  if (mapped) {
    std::string_view host;
    if (std::string error = SplitPort(text, port, host); !error.empty()) {
      return error;
    }
    return CheckDotted(host, bytes.data() + 12);
  }

  if (text.empty() || text[0] != '[') {
    return "no \"[\" at the start of " + Quote(text);
  }
  const std::size_t close = text.find(']');
  if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
    return "no \"]:\" in " + Quote(text);
  }
  if (std::string error = CheckDecimal(text.substr(close + 2), port, "port"); !error.empty()) {
    return error;
  }
  std::string_view host = text.substr(1, close - 1);
  const std::size_t percent = host.find('%');
  if (addr.sin6_scope_id == 0 && percent != std::string_view::npos) {
    return "zone in " + Quote(text) + " for scope id 0";
  }
  if (addr.sin6_scope_id != 0) {
    if (percent == std::string_view::npos) {
      return "no zone in " + Quote(text) + " for scope id " + std::to_string(addr.sin6_scope_id);
    }
    if (std::string error = CheckZone(host.substr(percent + 1), addr.sin6_scope_id); !error.empty()) {
      return error;
    }
    host = host.substr(0, percent);
  }
  return CheckIpv6Host(host, bytes.data());
}

// For any bytes handed to the formatter as (addr, len): "?" unless they
// hold a whole sockaddr_in or sockaddr_in6.
inline std::string CheckAddressText(const sockaddr_storage& storage, socklen_t len, std::string_view text) {
  const auto size = static_cast<std::size_t>(len);
  if (storage.ss_family == AF_INET && size >= sizeof(sockaddr_in)) {
    sockaddr_in v4;
    std::memcpy(&v4, &storage, sizeof v4);
    return CheckIpv4Text(v4, text);
  }
  if (storage.ss_family == AF_INET6 && size >= sizeof(sockaddr_in6)) {
    sockaddr_in6 v6;
    std::memcpy(&v6, &storage, sizeof v6);
    return CheckIpv6Text(v6, text);
  }
  return text == "?" ? "" : "expected \"?\" but got " + Quote(text);
}

}  // namespace connserver::address_check

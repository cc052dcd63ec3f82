#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <span>
#include <string>

namespace connserver {

// Room for the longest text FormatAddress writes, with slack.
inline constexpr std::size_t kMaxAddressText = 80;

// Writes the host:port text of `addr` (length `len`) into `out` and returns
// its length (no NUL). Its form is fixed, since other programs parse it:
//   AF_INET                 "127.0.0.1:54321"
//   AF_INET6, ::ffff:0:0/96 "127.0.0.1:54321"  (the IPv4 peer it is; no zone)
//   other AF_INET6          "[2001:db8::1]:443", "[fe80::1%eth0]:80"
// IPv6 hosts in RFC 5952 form (lower-case hex, no leading zeros, the first
// longest run of two or more zero groups as "::"; ::a.b.c.d stays hex,
// "::102:304"). A non-zero sin6_scope_id adds "%" and the interface's name,
// or the index where no interface has it; errno is left as it was.
// "?" for a null `addr`, another family, or a `len` short of sockaddr_in /
// sockaddr_in6; a longer `len` is fine. Allocation-free; `addr` needs no
// alignment; chars of `out` past the returned count may be overwritten.
std::size_t FormatAddress(const sockaddr* addr, socklen_t len, std::span<char, kMaxAddressText> out) noexcept;

// The same text as a std::string.
std::string AddressText(const sockaddr* addr, socklen_t len);

}  // namespace connserver

#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <span>
#include <string>

namespace connserver {

// Longest text FormatAddress can produce, plus slack: "[" 39 hex chars "%" zone (IF_NAMESIZE) "]:" 5 digits.
inline constexpr std::size_t kMaxAddressText = 80;

// Writes the host:port text of `addr` (length `len`) into `out` and returns
// the number of chars written (no NUL). Other programs parse this text, so
// its form is fixed byte for byte:
//
//   AF_INET                 "127.0.0.1:54321"
//   AF_INET6, ::ffff:0:0/96 "127.0.0.1:54321"  (IPv4-mapped: written as the
//                           IPv4 peer it really is, no brackets, and no zone
//                           even if sin6_scope_id is set)
//   other AF_INET6          "[2001:db8::1]:443", "[fe80::1%eth0]:80"
//
// IPv6 hosts are in RFC 5952 form: lower-case hex, no leading zeros in a
// group, the first longest run of two or more zero groups written "::".
// Every other address, the old IPv4-compatible ::a.b.c.d included, stays
// hex ("::102:304"). When sin6_scope_id is not 0 the host gets
// "%zone": the interface's name, or the decimal index when no interface has
// that index. Only then is the interface table consulted (one
// if_indextoname call); errno is left as it was either way.
//
// Anything that is not a complete address writes the single char "?": a
// null `addr`, a family other than AF_INET / AF_INET6, or a `len` shorter
// than sockaddr_in / sockaddr_in6 for its family. A longer `len` (say, that
// of a sockaddr_storage) is fine.
//
// Allocation-free; `addr` needs no particular alignment. Chars of `out`
// past the returned count may have been overwritten.
std::size_t FormatAddress(const sockaddr* addr, socklen_t len, std::span<char, kMaxAddressText> out) noexcept;

// Convenience wrapper returning a std::string.
std::string AddressText(const sockaddr* addr, socklen_t len);

}  // namespace connserver

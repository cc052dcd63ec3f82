#include "platform/net/peer_address.hpp"

#include <net/if.h>
#include <netinet/in.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace connserver {
namespace {

// "[" 39 hex chars and colons "%" zone "]:" port; the zone is sized for an
// unterminated IF_NAMESIZE name, and an index (10 digits) fits there too.
constexpr std::size_t kLongestText = 1 + 39 + 1 + IF_NAMESIZE + 2 + 5;
static_assert(kLongestText <= kMaxAddressText, "kMaxAddressText is too small for the longest address");
static_assert(10 <= IF_NAMESIZE, "a decimal zone index must fit where a name does");

// The writers below return the position after what they wrote; none checks
// for room, which kLongestText bounds.

char* PutDecimal(char* at, std::uint32_t value) noexcept { return std::to_chars(at, at + 10, value).ptr; }

// One group in lower-case hex without leading zeros.
char* PutHexGroup(char* at, unsigned group) noexcept { return std::to_chars(at, at + 4, group, 16).ptr; }

// Each octet's text in the first three chars, its length in the fourth,
// copied as one four-char store: the spare chars are overwritten by what
// follows or lie past the text, and an octet starts at most 12 chars in.
constexpr std::array<std::array<char, 4>, 256> kOctetText = [] {
  std::array<std::array<char, 4>, 256> table{};
  for (std::size_t i = 0; i < table.size(); ++i) {
    std::size_t n = 0;
    if (i >= 100) {
      table[i][n++] = static_cast<char>('0' + i / 100);
    }
    if (i >= 10) {
      table[i][n++] = static_cast<char>('0' + i / 10 % 10);
    }
    table[i][n++] = static_cast<char>('0' + i % 10);
    table[i][3] = static_cast<char>(n);
  }
  return table;
}();

char* PutDotted(char* at, const std::uint8_t* octets) noexcept {
  for (std::size_t i = 0; i < 4; ++i) {
    const std::array<char, 4>& text = kOctetText[octets[i]];
    std::memcpy(at, text.data(), text.size());
    at += static_cast<std::size_t>(text[3]);
    *at++ = '.';
  }
  return at - 1;
}

char* PutZone(char* at, std::uint32_t scopeId) noexcept {
  *at++ = '%';
  // if_indextoname opens a socket, which may leave errno changed.
  const int savedErrno = errno;
  std::array<char, IF_NAMESIZE> name{};
  const std::size_t nameLength =
      ::if_indextoname(scopeId, name.data()) != nullptr ? ::strnlen(name.data(), name.size()) : 0;
  errno = savedErrno;
  if (nameLength == 0) {
    return PutDecimal(at, scopeId);
  }
  std::memcpy(at, name.data(), nameLength);
  return at + nameLength;
}

char* PutIpv6Host(char* at, const std::uint8_t* bytes) noexcept {
  std::array<unsigned, 8> groups;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    groups[i] = static_cast<unsigned>(bytes[2 * i]) << 8 | bytes[2 * i + 1];
  }

  // The run written "::": only a strictly longer run replaces the one found
  // so far (the first of equal runs wins); a lone zero group never does.
  std::size_t gapBegin = groups.size();
  std::size_t gapLength = 1;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    std::size_t end = i;
    while (end < groups.size() && groups[end] == 0) {
      ++end;
    }
    if (end - i > gapLength) {
      gapBegin = i;
      gapLength = end - i;
    }
    i = end;  // groups[end] is not zero: the loop steps past it
  }
  const std::size_t gapEnd = gapBegin == groups.size() ? groups.size() : gapBegin + gapLength;

  for (std::size_t i = 0; i < groups.size();) {
    if (i == gapBegin) {
      *at++ = ':';
      *at++ = ':';
      i = gapEnd;
      continue;
    }
    if (i != 0 && i != gapEnd) {
      *at++ = ':';
    }
    at = PutHexGroup(at, groups[i]);
    ++i;
  }
  return at;
}

bool IsIpv4Mapped(const std::uint8_t* bytes) noexcept {
  static constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(bytes, kMappedPrefix.data(), kMappedPrefix.size()) == 0;
}

}  // namespace

std::size_t FormatAddress(const sockaddr* addr, socklen_t len, std::span<char, kMaxAddressText> out) noexcept {
  char* const begin = out.data();
  char* at = begin;
  const auto size = static_cast<std::size_t>(len);

  // Fields are copied out, not read in place: the buffer may have any
  // alignment, and the aliasing rules do not allow reading it as sockaddr_in6.
  sa_family_t family = AF_UNSPEC;
  if (addr != nullptr && size >= offsetof(sockaddr, sa_family) + sizeof family) {
    std::memcpy(&family, reinterpret_cast<const char*>(addr) + offsetof(sockaddr, sa_family), sizeof family);
  }

  in_port_t port = 0;  // in network byte order
  if (family == AF_INET && size >= sizeof(sockaddr_in)) {
    sockaddr_in v4;
    std::memcpy(&v4, addr, sizeof v4);
    std::array<std::uint8_t, 4> octets;
    std::memcpy(octets.data(), &v4.sin_addr, octets.size());
    at = PutDotted(at, octets.data());
    port = v4.sin_port;
  } else if (family == AF_INET6 && size >= sizeof(sockaddr_in6)) {
    sockaddr_in6 v6;
    std::memcpy(&v6, addr, sizeof v6);
    std::array<std::uint8_t, 16> bytes;
    std::memcpy(bytes.data(), &v6.sin6_addr, bytes.size());
    if (IsIpv4Mapped(bytes.data())) {
      // How a dual-stack listener sees an IPv4 peer: written as that peer.
      at = PutDotted(at, bytes.data() + 12);
    } else {
      *at++ = '[';
      at = PutIpv6Host(at, bytes.data());
      if (v6.sin6_scope_id != 0) {
        at = PutZone(at, v6.sin6_scope_id);
      }
      *at++ = ']';
    }
    port = v6.sin6_port;
  } else {
    *at = '?';
    return 1;
  }
  *at++ = ':';
  at = PutDecimal(at, ntohs(port));
  return static_cast<std::size_t>(at - begin);
}

std::string AddressText(const sockaddr* addr, socklen_t len) {
  std::array<char, kMaxAddressText> buffer;
  const std::size_t size = FormatAddress(addr, len, buffer);
  return std::string(buffer.data(), size);
}

}  // namespace connserver

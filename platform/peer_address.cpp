#include "platform/peer_address.hpp"

#include <net/if.h>
#include <netinet/in.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace connserver {
namespace {

// "[" 8 groups of 4 with 7 colons "%" name-or-index "]:" port. The zone is
// sized for IF_NAMESIZE rather than IF_NAMESIZE - 1 so that a name the
// kernel failed to terminate still fits; an index is at most 10 digits.
constexpr std::size_t kLongestText = 1 + 39 + 1 + IF_NAMESIZE + 2 + 5;
static_assert(kLongestText <= kMaxAddressText, "kMaxAddressText is too small for the longest address");
static_assert(10 <= IF_NAMESIZE, "a decimal zone index must fit where a name does");

constexpr char kHexDigits[] = "0123456789abcdef";

// Appends to the caller's buffer. kLongestText bounds everything the
// formatters below can append, so no append re-checks the room left.
class TextOut {
 public:
  explicit TextOut(std::span<char, kMaxAddressText> out) noexcept : out_(out) {}

  void Put(char c) noexcept { out_[size_++] = c; }

  void Put(const char* chars, std::size_t count) noexcept {
    std::memcpy(out_.data() + size_, chars, count);
    size_ += count;
  }

  void PutDecimal(std::uint32_t value) noexcept {
    std::array<char, 10> digits;
    std::size_t count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (count != 0) {
      Put(digits[--count]);
    }
  }

  // One group, without leading zeros.
  void PutHexGroup(unsigned group) noexcept {
    unsigned shift = group >= 0x1000 ? 12 : group >= 0x100 ? 8 : group >= 0x10 ? 4 : 0;
    for (;;) {
      Put(kHexDigits[(group >> shift) & 0xf]);
      if (shift == 0) {
        break;
      }
      shift -= 4;
    }
  }

  void PutDotted(const std::uint8_t* octets) noexcept {
    for (std::size_t i = 0; i < 4; ++i) {
      if (i != 0) {
        Put('.');
      }
      PutDecimal(octets[i]);
    }
  }

  std::size_t Size() const noexcept { return size_; }

 private:
  std::span<char, kMaxAddressText> out_;
  std::size_t size_ = 0;
};

// Ports are read byte by byte so that no ntohs is needed and the code does
// not care about the host's byte order.
std::uint32_t PortOf(const in_port_t& net_port) noexcept {
  std::array<std::uint8_t, sizeof(in_port_t)> bytes;
  std::memcpy(bytes.data(), &net_port, bytes.size());
  return static_cast<std::uint32_t>(bytes[0]) << 8 | bytes[1];
}

void PutZone(TextOut& text, std::uint32_t scope_id) noexcept {
  text.Put('%');
  // if_indextoname opens and closes a socket; a caller that logs errno after
  // formatting the peer must not see what that left behind.
  const int saved_errno = errno;
  std::array<char, IF_NAMESIZE> name{};
  const std::size_t name_length =
      ::if_indextoname(scope_id, name.data()) != nullptr ? ::strnlen(name.data(), name.size()) : 0;
  errno = saved_errno;
  if (name_length != 0) {
    text.Put(name.data(), name_length);
  } else {
    text.PutDecimal(scope_id);
  }
}

void PutIpv6Host(TextOut& text, const std::uint8_t* bytes) noexcept {
  std::array<unsigned, 8> groups;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    groups[i] = static_cast<unsigned>(bytes[2 * i]) << 8 | bytes[2 * i + 1];
  }

  // The run to write as "::". Only a strictly longer run replaces the one
  // found so far, which keeps the first of equally long runs; a lone zero
  // group never qualifies.
  std::size_t gap_begin = groups.size();
  std::size_t gap_length = 1;
  for (std::size_t i = 0; i < groups.size();) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < groups.size() && groups[end] == 0) {
      ++end;
    }
    if (end - i > gap_length) {
      gap_begin = i;
      gap_length = end - i;
    }
    i = end;
  }
  const std::size_t gap_end = gap_begin == groups.size() ? groups.size() : gap_begin + gap_length;

  for (std::size_t i = 0; i < groups.size();) {
    if (i == gap_begin) {
      // The "::" stands in for the separators on both sides of the run too.
      text.Put("::", 2);
      i = gap_end;
      continue;
    }
    if (i != 0 && i != gap_end) {
      text.Put(':');
    }
    text.PutHexGroup(groups[i]);
    ++i;
  }
}

bool IsIpv4Mapped(const std::uint8_t* bytes) noexcept {
  for (std::size_t i = 0; i < 10; ++i) {
    if (bytes[i] != 0) {
      return false;
    }
  }
  return bytes[10] == 0xff && bytes[11] == 0xff;
}

}  // namespace

std::size_t FormatAddress(const sockaddr* addr, socklen_t len, std::span<char, kMaxAddressText> out) noexcept {
  TextOut text(out);
  const auto size = static_cast<std::size_t>(len);

  // Every field is copied out rather than read in place: the caller's buffer
  // may be any bytes at any alignment, and a sockaddr_in6 read through a
  // sockaddr pointer is not something the aliasing rules promise to allow.
  sa_family_t family = AF_UNSPEC;
  if (addr != nullptr && size >= offsetof(sockaddr, sa_family) + sizeof family) {
    std::memcpy(&family, reinterpret_cast<const char*>(addr) + offsetof(sockaddr, sa_family), sizeof family);
  }

  if (family == AF_INET && size >= sizeof(sockaddr_in)) {
    sockaddr_in v4;
    std::memcpy(&v4, addr, sizeof v4);
    std::array<std::uint8_t, 4> octets;
    std::memcpy(octets.data(), &v4.sin_addr, octets.size());
    text.PutDotted(octets.data());
    text.Put(':');
    text.PutDecimal(PortOf(v4.sin_port));
    return text.Size();
  }

  if (family == AF_INET6 && size >= sizeof(sockaddr_in6)) {
    sockaddr_in6 v6;
    std::memcpy(&v6, addr, sizeof v6);
    std::array<std::uint8_t, 16> bytes;
    std::memcpy(bytes.data(), &v6.sin6_addr, bytes.size());
    if (IsIpv4Mapped(bytes.data())) {
      // A dual-stack listener sees IPv4 peers this way; readers of the text
      // should see the same peer whichever socket accepted it.
      text.PutDotted(bytes.data() + 12);
    } else {
      text.Put('[');
      PutIpv6Host(text, bytes.data());
      if (v6.sin6_scope_id != 0) {
        PutZone(text, v6.sin6_scope_id);
      }
      text.Put(']');
    }
    text.Put(':');
    text.PutDecimal(PortOf(v6.sin6_port));
    return text.Size();
  }

  text.Put('?');
  return text.Size();
}

std::string AddressText(const sockaddr* addr, socklen_t len) {
  std::array<char, kMaxAddressText> buffer;
  const std::size_t size = FormatAddress(addr, len, buffer);
  return std::string(buffer.data(), size);
}

}  // namespace connserver

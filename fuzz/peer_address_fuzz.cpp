// Feeds FormatAddress addresses built from the fuzz input and traps on any
// text that does not read back as the same address or breaks the RFC 5952
// rules (tests/support/address_text_check.hpp decides both).
//
// Input layout, missing bytes read as zero:
//   [0]      family: 0-95 AF_INET, 96-223 AF_INET6, else a foreign family
//   [1]      length: mostly the whole structure, sometimes one byte short or
//            less, sometimes a sockaddr_storage's worth
//   [2]      IPv6 zero mask: bit i clears group i, so that runs of zero
//            groups, and ties between them, are found without luck
//   [3]      IPv6 prefix: 0-15 makes the address mapped, 16-31 puts it under
//            ::/96 (IPv4-compatible), else left as given
//   [4]      IPv6 scope id: the byte itself when below 8, else 0, so that interface
//            lookups do not take over the run
//   [5..6]   port
//   [7..22]  address bytes (IPv4 uses the first four)

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/net/peer_address.hpp"
#include "tests/support/address_text_check.hpp"

namespace {

constexpr std::size_t kHeader = 7;

std::uint8_t Byte(const std::uint8_t* data, std::size_t size, std::size_t at) { return at < size ? data[at] : 0; }

socklen_t LengthFor(std::uint8_t selector, std::size_t whole) {
  switch (selector & 7) {
    case 0:
      return static_cast<socklen_t>(whole - 1);
    case 1:
      return static_cast<socklen_t>(selector >> 3);  // 0..31: anything from nothing to past sockaddr_in6
    case 2:
      return sizeof(sockaddr_storage);
    default:
      return static_cast<socklen_t>(whole);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sockaddr_storage storage{};
  const std::uint8_t family_selector = Byte(data, size, 0);
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = Byte(data, size, kHeader + i);
  }
  const std::array<std::uint8_t, 2> port{Byte(data, size, 5), Byte(data, size, 6)};

  socklen_t len = 0;
  if (family_selector < 96) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    std::memcpy(&v4.sin_port, port.data(), port.size());
    std::memcpy(&v4.sin_addr, bytes.data(), 4);
    std::memcpy(&storage, &v4, sizeof v4);
    len = LengthFor(Byte(data, size, 1), sizeof v4);
  } else if (family_selector < 224) {
    const std::uint8_t zero_mask = Byte(data, size, 2);
    for (std::size_t group = 0; group < 8; ++group) {
      if ((zero_mask >> group) & 1) {
        bytes[2 * group] = 0;
        bytes[2 * group + 1] = 0;
      }
    }
    const std::uint8_t prefix = Byte(data, size, 3);
    if (prefix < 32) {
      std::memset(bytes.data(), 0, 10);
      bytes[10] = bytes[11] = prefix < 16 ? 0xff : 0;
    }
    const std::uint8_t scope = Byte(data, size, 4);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    std::memcpy(&v6.sin6_port, port.data(), port.size());
    std::memcpy(&v6.sin6_addr, bytes.data(), bytes.size());
    v6.sin6_scope_id = scope < 8 ? scope : 0;
    std::memcpy(&storage, &v6, sizeof v6);
    len = LengthFor(Byte(data, size, 1), sizeof v6);
  } else {
    // Families the formatter must not try to read as IP.
    constexpr sa_family_t kForeign[] = {AF_UNSPEC, AF_UNIX, AF_NETLINK, AF_PACKET};
    storage.ss_family = kForeign[family_selector % 4];
    std::memcpy(reinterpret_cast<char*>(&storage) + sizeof storage.ss_family, bytes.data(), bytes.size());
    len = sizeof storage;
  }

  std::array<char, connserver::kMaxAddressText> out;
  const std::size_t written = connserver::FormatAddress(reinterpret_cast<const sockaddr*>(&storage), len, out);
  if (written == 0 || written > out.size()) {
    __builtin_trap();
  }
  const std::string_view text(out.data(), written);
  if (const std::string error = connserver::address_check::CheckAddressText(storage, len, text); !error.empty()) {
    std::fprintf(stderr, "peer address text %.*s: %s\n", static_cast<int>(text.size()), text.data(), error.c_str());
    __builtin_trap();
  }
  return 0;
}

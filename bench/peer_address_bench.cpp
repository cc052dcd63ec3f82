// Cost of writing one peer's text, which happens once per accepted
// connection. The long global address is the worst case without a zone;
// zones are left out on purpose, since their cost is the if_indextoname
// system calls, not the formatting.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/net/peer_address.hpp"

namespace {

sockaddr_storage V4(std::array<std::uint8_t, 4> octets, std::array<std::uint8_t, 2> port) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  std::memcpy(&v4.sin_port, port.data(), port.size());
  std::memcpy(&v4.sin_addr, octets.data(), octets.size());
  sockaddr_storage storage{};
  std::memcpy(&storage, &v4, sizeof v4);
  return storage;
}

sockaddr_storage V6(std::array<std::uint8_t, 16> bytes, std::array<std::uint8_t, 2> port) {
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  std::memcpy(&v6.sin6_port, port.data(), port.size());
  std::memcpy(&v6.sin6_addr, bytes.data(), bytes.size());
  sockaddr_storage storage{};
  std::memcpy(&storage, &v6, sizeof v6);
  return storage;
}

void Format(benchmark::State& state, sockaddr_storage addr, socklen_t len) {
  std::array<char, connserver::kMaxAddressText> out;
  for (auto _ : state) {
    // Without this the compiler may see that the input never changes.
    benchmark::DoNotOptimize(&addr);
    benchmark::DoNotOptimize(connserver::FormatAddress(reinterpret_cast<const sockaddr*>(&addr), len, out));
    benchmark::ClobberMemory();
  }
}

// 127.0.0.1:54321
BENCHMARK_CAPTURE(Format, ipv4, V4({127, 0, 0, 1}, {0xd4, 0x31}), sizeof(sockaddr_in));
// 192.0.2.123:54321 as seen by a dual-stack listener
BENCHMARK_CAPTURE(Format, ipv4_mapped,
                  V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 123}, {0xd4, 0x31}),
                  sizeof(sockaddr_in6));
// [::1]:3000
BENCHMARK_CAPTURE(Format, ipv6_loopback, V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, {0x0b, 0xb8}),
                  sizeof(sockaddr_in6));
// [2001:db8:85a3:1234:abcd:ef01:2345:6789]:54321
BENCHMARK_CAPTURE(Format, ipv6_global,
                  V6({0x20, 0x01, 0x0d, 0xb8, 0x85, 0xa3, 0x12, 0x34, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89},
                     {0xd4, 0x31}),
                  sizeof(sockaddr_in6));

}  // namespace

BENCHMARK_MAIN();

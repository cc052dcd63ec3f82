/*
 * Checks how a socket address is turned into text: dotted IPv4 with a port, bracketed and
 * compressed IPv6, an optional zone after a percent sign, and a question mark for input that is
 * not a complete IPv4 or IPv6 address. V4 and V6 build the socket structures from plain numbers,
 * Format passes them to AddressText, and the table tests compare the result with a handwritten
 * string. The random tests have no such string, so they pass the address and its text to
 * CheckIpv4Text or CheckIpv6Text instead. Those checkers are tested here too, against wrong texts
 * and against the same IPv6 table the formatter has to match.
 */
#include "platform/net/peer_address.hpp"

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>

#include "tests/support/address_text_check.hpp"

namespace connserver {
namespace {

using address_check::CheckIpv4Text;
using address_check::CheckIpv6Text;

// Ports and groups are laid out byte by byte, the way they are on the wire,
// so the tests do not lean on htons or inet_pton to build their inputs.
in_port_t NetPort(std::uint32_t port) {
  // High byte first, so port 54321 (0xD431) becomes the bytes D4 31. Bits above the low 16 are
  // dropped by the casts.
  const std::array<std::uint8_t, 2> bytes{static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
  in_port_t net_port;
  // The two bytes are copied as they stand, so the result is in network order whatever the byte
  // order of the machine.
  std::memcpy(&net_port, bytes.data(), bytes.size());
  return net_port;
}

sockaddr_in V4(std::array<std::uint8_t, 4> octets, std::uint32_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = NetPort(port);
  std::memcpy(&addr.sin_addr, octets.data(), octets.size());
  return addr;
}

// Takes the groups as they are read in the text, so 0x2001 as first group is stored as the bytes
// 20 01. A scope_id of 0 means the address has no zone.
sockaddr_in6 V6(std::array<std::uint16_t, 8> groups, std::uint32_t port, std::uint32_t scope_id = 0) {
  std::array<std::uint8_t, 16> bytes;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    bytes[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(groups[i]);
  }
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = NetPort(port);
  // Unlike the port, the scope id stays in host byte order, the form in which if_nametoindex
  // returns an index.
  addr.sin6_scope_id = scope_id;
  std::memcpy(&addr.sin6_addr, bytes.data(), bytes.size());
  return addr;
}

// The length defaults to the size of the type passed in, so a sockaddr_storage is announced with
// its full size, not with that of the address inside it.
template <typename Addr>
std::string Format(const Addr& addr, socklen_t len = sizeof(Addr)) {
  return AddressText(reinterpret_cast<const sockaddr*>(&addr), len);
}

// An interface index that nothing on this machine has, or 0 if, unlikely as
// it is, every candidate is taken.
std::uint32_t UnusedIndex() {
  // The candidates differ in length; 4294967295 is the largest 32-bit index and has ten digits.
  // The first one without an interface is returned.
  for (std::uint32_t index : {999999u, 4294967295u, 123457u}) {
    std::array<char, IF_NAMESIZE> name{};
    if (::if_indextoname(index, name.data()) == nullptr) {
      return index;
    }
  }
  return 0;
}

struct V4Case {
  const char* what;
  std::array<std::uint8_t, 4> octets;
  std::uint32_t port;
  // The exact text expected, port included.
  const char* want;
};

TEST(FormatAddressTest, Ipv4) {
  const V4Case cases[] = {
      {"loopback", {127, 0, 0, 1}, 54321, "127.0.0.1:54321"},
      {"all zero, port 0", {0, 0, 0, 0}, 0, "0.0.0.0:0"},
      {"all ones, top port", {255, 255, 255, 255}, 65535, "255.255.255.255:65535"},
      {"one, two and three digit octets", {192, 0, 2, 10}, 8080, "192.0.2.10:8080"},
      {"zero inside the number", {198, 51, 100, 7}, 1, "198.51.100.7:1"},
      {"port with inner zeros", {203, 0, 113, 250}, 10203, "203.0.113.250:10203"},
  };
  for (const V4Case& c : cases) {
    EXPECT_EQ(Format(V4(c.octets, c.port)), c.want) << c.what;
  }
}

struct V6Case {
  const char* what;
  std::array<std::uint16_t, 8> groups;
  std::uint32_t port;
  const char* want;
};

// Read by both the formatter test and the checker test, so a new row has to satisfy both. The
// longest run of two or more zero groups becomes "::", and the first run wins a tie: in
// 2001:db8:0:0:1:0:0:1 both runs have two groups, so only the one at the third group is shortened.
// A lone zero group stays "0". Mapped addresses lose their brackets and read as IPv4: 0x7f00,
// 0x0001 are the bytes 7f 00 00 01, hence 127.0.0.1.
constexpr V6Case kIpv6Cases[] = {
    {"unspecified", {0, 0, 0, 0, 0, 0, 0, 0}, 3000, "[::]:3000"},
    {"loopback", {0, 0, 0, 0, 0, 0, 0, 1}, 3000, "[::1]:3000"},
    {"loopback, port 0", {0, 0, 0, 0, 0, 0, 0, 1}, 0, "[::1]:0"},
    {"mapped", {0, 0, 0, 0, 0, 0xffff, 0x7f00, 0x0001}, 54321, "127.0.0.1:54321"},
    {"mapped unspecified", {0, 0, 0, 0, 0, 0xffff, 0, 0}, 80, "0.0.0.0:80"},
    {"mapped broadcast", {0, 0, 0, 0, 0, 0xffff, 0xffff, 0xffff}, 65535, "255.255.255.255:65535"},
    {"IPv4-compatible stays hex", {0, 0, 0, 0, 0, 0, 0x0102, 0x0304}, 80, "[::102:304]:80"},
    {"one bit off mapped", {0, 0, 0, 0, 0, 0xfffe, 0x0102, 0x0304}, 80, "[::fffe:102:304]:80"},
    {"translated ::ffff:0:0:0/96", {0, 0, 0, 0, 0xffff, 0, 0x0102, 0x0304}, 80, "[::ffff:0:102:304]:80"},
    {"mapped prefix shifted", {0, 0, 0, 0, 1, 0xffff, 0x0102, 0x0304}, 80, "[::1:ffff:102:304]:80"},
    {"NAT64", {0x64, 0xff9b, 0, 0, 0, 0, 0x0102, 0x0304}, 80, "[64:ff9b::102:304]:80"},
    {"single zero group", {0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}, 443, "[2001:db8:0:1:1:1:1:1]:443"},
    {"single zero group first", {0, 1, 2, 3, 4, 5, 6, 7}, 443, "[0:1:2:3:4:5:6:7]:443"},
    {"single zero group last", {1, 2, 3, 4, 5, 6, 7, 0}, 443, "[1:2:3:4:5:6:7:0]:443"},
    {"alternating single zeros", {1, 0, 2, 0, 3, 0, 4, 0}, 443, "[1:0:2:0:3:0:4:0]:443"},
    {"equal runs, first wins", {0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, 443, "[2001:db8::1:0:0:1]:443"},
    {"three equal runs", {0, 0, 1, 0, 0, 1, 0, 0}, 443, "[::1:0:0:1:0:0]:443"},
    {"longer later run wins", {0x2001, 0, 0, 1, 0, 0, 0, 1}, 443, "[2001:0:0:1::1]:443"},
    {"longer run then single", {1, 0, 0, 0, 2, 0, 3, 4}, 443, "[1::2:0:3:4]:443"},
    {"run at start", {0, 0, 0, 1, 2, 3, 4, 5}, 443, "[::1:2:3:4:5]:443"},
    {"run at end", {1, 2, 3, 4, 5, 0, 0, 0}, 443, "[1:2:3:4:5::]:443"},
    {"two-group run at end", {0x2001, 0xdb8, 1, 2, 3, 4, 0, 0}, 443, "[2001:db8:1:2:3:4::]:443"},
    {"two-group run at start", {0, 0, 1, 2, 3, 4, 5, 6}, 443, "[::1:2:3:4:5:6]:443"},
    {"seven-group run at end", {1, 0, 0, 0, 0, 0, 0, 0}, 443, "[1::]:443"},
    {"no zeros", {0x2001, 0xdb8, 1, 2, 3, 4, 5, 6}, 443, "[2001:db8:1:2:3:4:5:6]:443"},
    {"longest host", {0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}, 65535,
     "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535"},
    {"leading zeros stripped", {0x2001, 0x0db8, 0x00a0, 0x000b, 0x0f00, 0x1000, 0x0010, 0x0001}, 443,
     "[2001:db8:a0:b:f00:1000:10:1]:443"},
    {"hex is lower case", {0xABCD, 0xEF01, 0, 0, 0, 0, 0, 0xCafe}, 1, "[abcd:ef01::cafe]:1"},
    {"link-local without zone", {0xfe80, 0, 0, 0, 0, 0, 0, 1}, 80, "[fe80::1]:80"},
};

TEST(FormatAddressTest, Ipv6) {
  for (const V6Case& c : kIpv6Cases) {
    EXPECT_EQ(Format(V6(c.groups, c.port)), c.want) << c.what;
  }
}

TEST(FormatAddressTest, ZoneIsTheInterfaceName) {
  const unsigned loopback = ::if_nametoindex("lo");
  // Index 0 means the lookup failed. Going on with it would build an address without a zone, and
  // the expected "%lo" could not appear.
  if (loopback == 0) {
    GTEST_SKIP() << "no interface named lo here";
  }
  EXPECT_EQ(Format(V6({0xfe80, 0, 0, 0, 0, 0, 0, 1}, 80, loopback)), "[fe80::1%lo]:80");
  // A zone is written for any scope id that is set, not just for link-local addresses.
  EXPECT_EQ(Format(V6({0, 0, 0, 0, 0, 0, 0, 1}, 3000, loopback)), "[::1%lo]:3000");
}

TEST(FormatAddressTest, ZoneIsTheIndexWhenNoInterfaceHasIt) {
  const std::uint32_t unused = UnusedIndex();
  if (unused == 0) {
    GTEST_SKIP() << "every candidate interface index is in use";
  }
  // The fallback zone is the plain decimal index, so 999999 gives "[fe80::1%999999]:80".
  const std::string zone = std::to_string(unused);
  EXPECT_EQ(Format(V6({0xfe80, 0, 0, 0, 0, 0, 0, 1}, 80, unused)), "[fe80::1%" + zone + "]:80");
  EXPECT_EQ(Format(V6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}, 443, unused)), "[2001:db8::1%" + zone + "]:443");
  // The longest text an index zone can give.
  EXPECT_EQ(Format(V6({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}, 65535, unused)),
            "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff%" + zone + "]:65535");
}

TEST(FormatAddressTest, MappedAddressTakesNoZone) {
  // The scope id is 1 here, yet the expected text has no zone, because a mapped address is written
  // in the IPv4 form.
  EXPECT_EQ(Format(V6({0, 0, 0, 0, 0, 0xffff, 0x7f00, 0x0001}, 80, 1)), "127.0.0.1:80");
}

TEST(FormatAddressTest, ZoneLookupLeavesErrnoAlone) {
  const std::uint32_t unused = UnusedIndex();
  if (unused == 0) {
    GTEST_SKIP() << "every candidate interface index is in use";
  }
  // Set only after UnusedIndex has run, since its own failed lookup may change errno. The
  // formatter then does another lookup that fails, and the value must survive it.
  errno = EAGAIN;
  const std::string text = Format(V6({0xfe80, 0, 0, 0, 0, 0, 0, 1}, 80, unused));
  EXPECT_EQ(errno, EAGAIN) << text;
}

TEST(FormatAddressTest, IncompleteOrForeignAddressIsAQuestionMark) {
  const sockaddr_in v4 = V4({127, 0, 0, 1}, 80);
  const sockaddr_in6 v6 = V6({0, 0, 0, 0, 0, 0, 0, 1}, 80);
  sockaddr_un unix_addr{};
  unix_addr.sun_family = AF_UNIX;
  // Seven bytes: the six characters of the path and its terminating zero.
  std::memcpy(unix_addr.sun_path, "/tmp/s", 7);
  sockaddr_storage unspecified{};
  unspecified.ss_family = AF_UNSPEC;

  struct Case {
    const char* what;
    // An untyped pointer lets one table hold IPv4, IPv6, unix and null addresses; the cast to
    // sockaddr is made in the loop.
    const void* addr;
    socklen_t len;
  };
  const Case cases[] = {
      {"null", nullptr, sizeof(sockaddr_in6)},
      {"zero length", &v4, 0},
      {"family cut in half", &v4, 1},
      {"IPv4 one byte short", &v4, sizeof v4 - 1},
      {"IPv6 one byte short", &v6, sizeof v6 - 1},
      {"IPv6 given the IPv4 length", &v6, sizeof(sockaddr_in)},
      {"unix socket", &unix_addr, sizeof unix_addr},
      {"AF_UNSPEC", &unspecified, sizeof unspecified},
  };
  // The length, not just the family, has to be checked before the fields are read: a sockaddr_in6
  // announced with the size of a sockaddr_in has the right family but lacks the end of its
  // address.
  for (const Case& c : cases) {
    EXPECT_EQ(AddressText(static_cast<const sockaddr*>(c.addr), c.len), "?") << c.what;
  }
}

TEST(FormatAddressTest, LongerLengthIsFine) {
  sockaddr_storage storage{};
  const sockaddr_in6 v6 = V6({0, 0, 0, 0, 0, 0, 0, 1}, 3000);
  // Only the front of the storage is filled, and Format then passes the size of the whole storage.
  // The length is thus a lower bound to meet, not a size to match exactly.
  std::memcpy(&storage, &v6, sizeof v6);
  EXPECT_EQ(Format(storage), "[::1]:3000");
}

TEST(FormatAddressTest, UnalignedAddress) {
  // Peer addresses can sit at any offset inside a larger message buffer.
  alignas(8) std::array<char, 1 + sizeof(sockaddr_in6)> buffer{};
  // The buffer starts on a multiple of 8, so the copy at offset 1 is certain to be misaligned.
  // Without the alignas the array could start at an odd address, and offset 1 might happen to be
  // aligned.
  const sockaddr_in6 v6 = V6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}, 443);
  std::memcpy(buffer.data() + 1, &v6, sizeof v6);
  EXPECT_EQ(AddressText(reinterpret_cast<const sockaddr*>(buffer.data() + 1), sizeof v6), "[2001:db8::1]:443");
}

TEST(FormatAddressTest, BufferAndStringAgree) {
  const sockaddr_in6 v6 = V6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, 443);
  std::array<char, kMaxAddressText> buffer;
  // The filler shows up in the comparison if the returned size runs past the text that was
  // written, which is 23 characters here.
  buffer.fill('#');
  const std::size_t size = FormatAddress(reinterpret_cast<const sockaddr*>(&v6), sizeof v6, buffer);
  EXPECT_EQ(std::string_view(buffer.data(), size), Format(v6));
}

// The property tests below are only as strong as the checker, so it must
// turn down each way a formatter could plausibly get the text wrong.
struct WrongText {
  const char* what;
  std::array<std::uint16_t, 8> groups;
  const char* text;
};

// A checker returns an empty string when it accepts a text and a description of the error
// otherwise, so "not equal to empty" means the text was refused.
TEST(AddressTextCheckTest, RejectsWrongIpv6Text) {
  const WrongText cases[] = {
      {"not compressed", {0, 0, 0, 0, 0, 0, 0, 1}, "[0:0:0:0:0:0:0:1]:80"},
      {"run only partly compressed", {0, 0, 0, 0, 0, 0, 0, 1}, "[::0:1]:80"},
      {"run only partly compressed, zero left", {0, 0, 0, 0, 0, 0, 0, 1}, "[0::1]:80"},
      {"leading zero", {0, 0, 0, 0, 0, 0, 0, 1}, "[::01]:80"},
      {"upper case", {0, 0, 0, 0, 0, 0, 0, 0xa}, "[::A]:80"},
      {"no brackets", {0, 0, 0, 0, 0, 0, 0, 1}, "::1:80"},
      {"wrong port", {0, 0, 0, 0, 0, 0, 0, 1}, "[::1]:81"},
      {"port with leading zero", {0, 0, 0, 0, 0, 0, 0, 1}, "[::1]:080"},
      {"no port", {0, 0, 0, 0, 0, 0, 0, 1}, "[::1]"},
      {"wrong address", {0, 0, 0, 0, 0, 0, 0, 1}, "[::2]:80"},
      {"single zero group compressed", {0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}, "[2001:db8::1:1:1:1:1]:80"},
      {"later of equal runs compressed", {0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, "[2001:db8:0:0:1::1]:80"},
      {"shorter run compressed", {0x2001, 0, 0, 1, 0, 0, 0, 1}, "[2001::1:0:0:0:1]:80"},
      {"run of two left written out", {0x2001, 0xdb8, 1, 2, 3, 4, 0, 0}, "[2001:db8:1:2:3:4:0:0]:80"},
      {"IPv4-compatible as dotted", {0, 0, 0, 0, 0, 0, 0x0102, 0x0304}, "[::1.2.3.4]:80"},
      {"mapped as hex", {0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304}, "[::ffff:102:304]:80"},
      {"mapped as mixed", {0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304}, "[::ffff:1.2.3.4]:80"},
      {"mapped with octet leading zero", {0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304}, "1.2.3.04:80"},
      {"zone without scope id", {0xfe80, 0, 0, 0, 0, 0, 0, 1}, "[fe80::1%1]:80"},
  };
  for (const WrongText& c : cases) {
    EXPECT_NE(CheckIpv6Text(V6(c.groups, 80), c.text), "") << c.what;
  }
  // The scoped cases need an index without an interface, because only then is the expected zone a
  // number that can be left out or padded with a zero. They are left out if no such index is
  // found.
  const std::uint32_t unused = UnusedIndex();
  if (unused != 0) {
    const sockaddr_in6 scoped = V6({0xfe80, 0, 0, 0, 0, 0, 0, 1}, 80, unused);
    EXPECT_NE(CheckIpv6Text(scoped, "[fe80::1]:80"), "") << "zone missing";
    EXPECT_NE(CheckIpv6Text(scoped, "[fe80::1%0" + std::to_string(unused) + "]:80"), "") << "zone index padded";
  }
  EXPECT_NE(CheckIpv4Text(V4({1, 2, 3, 4}, 80), "1.2.3.04:80"), "") << "octet with leading zero";
  EXPECT_NE(CheckIpv4Text(V4({1, 2, 3, 4}, 80), "1.2.3:80"), "") << "too few octets";
  EXPECT_NE(CheckIpv4Text(V4({1, 2, 3, 4}, 80), "1.2.3.4:8080"), "") << "wrong port";
}

TEST(AddressTextCheckTest, AcceptsTheTableTexts) {
  // Guards against a checker so strict that it fails the formatter for
  // texts that are right; the table's texts were written out by hand.
  for (const V6Case& c : kIpv6Cases) {
    EXPECT_EQ(CheckIpv6Text(V6(c.groups, c.port), c.want), "") << c.what;
  }
  EXPECT_EQ(CheckIpv4Text(V4({255, 255, 255, 255}, 65535), "255.255.255.255:65535"), "");
}

// Random addresses with most groups zero, so that runs of every length and
// position, ties and lone zeros all turn up often; the nonzero groups take
// one to four hex digits equally often, to exercise leading-zero stripping.
// Only the raw engine output is used, which the standard fixes, so the
// sequence is the same under every standard library.
std::array<std::uint16_t, 8> RandomGroups(std::mt19937_64& rng) {
  // A nonzero group is one leading digit from 1 to f followed by low_digits more digits. With
  // low_digits 2, top 0xa and low 0x0f, the group is 0xa0f. As the leading digit is never zero,
  // the group has exactly low_digits + 1 digits, and the largest value, 0xffff, still fits in 16
  // bits.
  std::array<std::uint16_t, 8> groups;
  const std::uint64_t bits = rng();
  const auto zero_odds = static_cast<unsigned>(bits & 7);  // from none to 7 in 8 of the groups are zero
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const std::uint64_t draw = rng();
    const bool zero = (draw & 7) < zero_odds;
    const auto low_digits = static_cast<unsigned>((draw >> 3) & 3);
    const auto top = static_cast<unsigned>(1 + (draw >> 8) % 15);
    const auto low = static_cast<unsigned>((draw >> 16) & ((1u << (4 * low_digits)) - 1));
    groups[i] = static_cast<std::uint16_t>(zero ? 0 : (top << (4 * low_digits) | low));
  }
  // Two of the 16 values force a special prefix that random groups would hardly ever form. Bit 2
  // is also the top bit of zero_odds, so mapped addresses come with odds of 0 to 3 in 8 for their
  // last two groups, and the other special case with 4 to 7.
  switch ((bits >> 2) & 15) {
    case 0:  // mapped
      groups = {0, 0, 0, 0, 0, 0xffff, groups[6], groups[7]};
      break;
    case 1:  // IPv4-compatible, and its neighbours just outside the mapped prefix
      groups = {0, 0, 0, 0, 0, static_cast<std::uint16_t>(groups[5] & 1 ? 0xfffe : 0), groups[6], groups[7]};
      break;
    default:
      break;
  }
  return groups;
}

constexpr int kRandomAddresses = 100000;
constexpr auto kTimeBudget = std::chrono::seconds(60);

TEST(FormatAddressPropertyTest, RandomIpv6FollowsTheTextRules) {
  // The fixed seed makes each run produce the same addresses, so the case number in a failure
  // message can be found again.
  std::mt19937_64 rng(20240521);
  const std::uint32_t unused = UnusedIndex();
  const unsigned loopback = ::if_nametoindex("lo");
  const auto deadline = std::chrono::steady_clock::now() + kTimeBudget;
  int failures = 0;
  // Ten failures end the loop, so that one broken rule does not flood the log with a message per
  // address.
  for (int i = 0; i < kRandomAddresses && failures < 10; ++i) {
    const std::array<std::uint16_t, 8> groups = RandomGroups(rng);
    const auto port = static_cast<std::uint32_t>(rng() & 0xffff);
    // Now and then a zone, but seldom: each one costs an interface lookup.
    std::uint32_t scope_id = 0;
    if (i % 512 == 0) {
      // Case 0 gets the loopback interface, case 512 the unused index, case 1024 loopback again.
      // If either lookup gave 0, its turns simply have no zone.
      scope_id = (i / 512) % 2 == 0 ? loopback : unused;
    }
    const sockaddr_in6 addr = V6(groups, port, scope_id);
    const std::string text = Format(addr);
    const std::string error = CheckIpv6Text(addr, text);
    if (!error.empty()) {
      ADD_FAILURE() << error << " (text " << text << ", case " << i << ")";
      ++failures;
    }
    // The clock is read once in 1024 rounds to keep its cost out of the loop. Running out of time
    // is a failure, not a quiet early end.
    if (i % 1024 == 0 && std::chrono::steady_clock::now() > deadline) {
      FAIL() << "out of time after " << i << " addresses";
    }
  }
}

TEST(FormatAddressPropertyTest, RandomIpv4ReadsBack) {
  std::mt19937_64 rng(7);
  const auto deadline = std::chrono::steady_clock::now() + kTimeBudget;
  int failures = 0;
  for (int i = 0; i < kRandomAddresses && failures < 10; ++i) {
    // One draw supplies a whole case from separate bits: 0 to 31 for the octets, 32 to 39 for
    // their limits, and 48 to 63 for the port.
    const std::uint64_t bits = rng();
    std::array<std::uint8_t, 4> octets;
    for (std::size_t k = 0; k < octets.size(); ++k) {
      // Half the octets below 10 or 100, so one- and two-digit ones are common.
      const auto octet = static_cast<unsigned>(bits >> (8 * k)) & 0xff;
      // The first bit decides whether the octet is kept small, the second whether below 10 or
      // below 100. A raw octet of 250 stays 250 with limit 256, becomes 50 with 100 and 0 with 10.
      const unsigned limit = (bits >> (32 + 2 * k)) & 1 ? ((bits >> (33 + 2 * k)) & 1 ? 10 : 100) : 256;
      octets[k] = static_cast<std::uint8_t>(octet % limit);
    }
    const auto port = static_cast<std::uint32_t>(bits >> 48);
    const sockaddr_in addr = V4(octets, port);
    const std::string text = Format(addr);
    const std::string error = CheckIpv4Text(addr, text);
    if (!error.empty()) {
      ADD_FAILURE() << error << " (text " << text << ", case " << i << ")";
      ++failures;
    }
    if (i % 1024 == 0 && std::chrono::steady_clock::now() > deadline) {
      FAIL() << "out of time after " << i << " addresses";
    }
  }
}

}  // namespace
}  // namespace connserver

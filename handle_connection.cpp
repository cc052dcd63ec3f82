#include "handle_connection.hpp"

#include <cstdint>
#include <string>

#include "platform/log/logger.hpp"
#include "platform/net/peer_address.hpp"
#include "platform/base/doorbell.hpp"

namespace connserver {

namespace {

// Rung once for each connection served, by the handler or by the accept
// loop (through a plain function, which carries no state of its own): its
// ring count is the count served, modulo 2^32, which the entry waits on at
// a stop. Costs no system call until a stop waits.
Doorbell served;

}  // namespace

void handleConnection(ConnQueue& handler) {
  for (;;) {
    TcpConn conn = handler.Take();
    serveConnection(conn);
  }
}

void serveConnection(TcpConn& conn) {
  constexpr std::string_view kPrefix = "Got new connection from ";
  char message[kPrefix.size() + kMaxAddressText + 1];
  kPrefix.copy(message, kPrefix.size());
  std::size_t size = kPrefix.size();
  size += FormatAddress(conn.Peer(), conn.PeerLen(), std::span<char, kMaxAddressText>(message + size, kMaxAddressText));
  message[size++] = '\n';
  ProcessLogger().Log(std::string_view(message, size));
  conn.Close();  // what closing returns is of no use here
  served.Ring();
}

void awaitConnectionsServed(std::uint64_t count) {
  // Compared modulo 2^32: at a stop at most the queue's few connections are
  // still to be served, far below 2^31.
  const auto target = static_cast<std::uint32_t>(count);
  for (std::uint32_t seen = served.Rings(); static_cast<std::int32_t>(seen - target) < 0; seen = served.Rings()) {
    served.WaitPast(seen);
  }
}

}  // namespace connserver

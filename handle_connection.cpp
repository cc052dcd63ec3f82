#include "handle_connection.hpp"

#include <atomic>
#include <string>

#include "platform/log/logger.hpp"
#include "platform/net/peer_address.hpp"

namespace connserver {

namespace {

// Connections served so far, by the handler or by the accept loop. Both
// add to it (the accept loop through a plain function, which carries no
// state of its own), and the entry waits on it at a stop.
std::atomic<std::uint64_t> served{0};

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
  served.fetch_add(1);
  // Costs no system call while nobody waits, which is until a stop.
  served.notify_all();
}

void awaitConnectionsServed(std::uint64_t count) {
  for (std::uint64_t now = served.load(); now < count; now = served.load()) {
    served.wait(now);
  }
}

}  // namespace connserver

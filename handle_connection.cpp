#include "handle_connection.hpp"

#include <atomic>
#include <string>

#include "platform/log/logger.hpp"
#include "platform/net/peer_address.hpp"
#include "platform/base/doorbell.hpp"

namespace connserver {

namespace {

// Connections served so far, by the handler or by the accept loop (through
// a plain function, which carries no state of its own); the entry waits on
// it at a stop.
std::atomic<std::uint64_t> served{0};
Doorbell servedBell;  // rung after each; costs no system call until a stop waits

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
  servedBell.Ring();
}

void awaitConnectionsServed(std::uint64_t count) {
  for (std::uint32_t seen = servedBell.Rings(); served.load() < count; seen = servedBell.Rings()) {
    servedBell.WaitPast(seen);
  }
}

}  // namespace connserver

#include "handle_connection.hpp"

#include <string>

#include "platform/logger.hpp"
#include "platform/peer_address.hpp"

namespace connserver {

namespace {

// Logs "Got new connection from <peer>\n" for `conn`.
void LogConnection(const TcpConn& conn) {
  constexpr std::string_view kPrefix = "Got new connection from ";
  char message[kPrefix.size() + kMaxAddressText + 1];
  kPrefix.copy(message, kPrefix.size());
  std::size_t size = kPrefix.size();
  size += FormatAddress(conn.Peer(), conn.PeerLen(), std::span<char, kMaxAddressText>(message + size, kMaxAddressText));
  message[size++] = '\n';
  ProcessLogger().Log(std::string_view(message, size));
}

}  // namespace

void handleConnection(ConnQueue& handler) {
  for (;;) {
    TcpConn conn = handler.Take();
    serveConnection(conn);
  }
}

void serveConnection(TcpConn& conn) {
  LogConnection(conn);
  conn.Close();  // what closing returns is of no use here
}

}  // namespace connserver

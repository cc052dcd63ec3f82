#include "handle_connection.hpp"

#include <string>

#include "platform/logger.hpp"
#include "platform/peer_address.hpp"

namespace connserver {

void handleConnection(ConnQueue& handler) {
  constexpr std::string_view kPrefix = "Got new connection from ";
  Logger& log = ProcessLogger();
  for (;;) {
    TcpConn conn = handler.Take();
    char message[kPrefix.size() + kMaxAddressText + 1];
    kPrefix.copy(message, kPrefix.size());
    std::size_t size = kPrefix.size();
    size += FormatAddress(conn.Peer(), conn.PeerLen(),
                          std::span<char, kMaxAddressText>(message + size, kMaxAddressText));
    message[size++] = '\n';
    log.Log(std::string_view(message, size));
    conn.Close();  // what closing returns is of no use here
  }
}

}  // namespace connserver

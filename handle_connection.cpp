#include "handle_connection.hpp"

#include <string>

#include "platform/logger.hpp"
#include "platform/peer_address.hpp"

namespace connserver {

namespace {

// Composes "Got new connection from <peer>\n" for `conn` and
// hands it to `log`, returning what `log` returns.
template <typename Log>
auto LogConnection(const TcpConn& conn, Log&& log) {
  constexpr std::string_view kPrefix = "Got new connection from ";
  char message[kPrefix.size() + kMaxAddressText + 1];
  kPrefix.copy(message, kPrefix.size());
  std::size_t size = kPrefix.size();
  size += FormatAddress(conn.Peer(), conn.PeerLen(), std::span<char, kMaxAddressText>(message + size, kMaxAddressText));
  message[size++] = '\n';
  return log(std::string_view(message, size));
}

// Logs "Got new connection from <peer>" and closes `conn`, reading and
// writing nothing. The line waits for the log as long as it takes, so no
// line is lost on a slow log.
void serveConnection(TcpConn conn) {
  LogConnection(conn, [](std::string_view line) { ProcessLogger().Log(line); });
  conn.Close();  // what closing returns is of no use here
}

}  // namespace

void handleConnection(ConnQueue& handler) {
  for (;;) {
    serveConnection(handler.Take());
  }
}

bool tryServeConnection(TcpConn& conn) {
  const auto deadline = std::chrono::steady_clock::now() + kServeLogWait;
  if (!LogConnection(conn, [deadline](std::string_view line) { return ProcessLogger().TryLog(line, deadline); })) {
    return false;
  }
  conn.Close();  // as in serveConnection
  return true;
}

}  // namespace connserver

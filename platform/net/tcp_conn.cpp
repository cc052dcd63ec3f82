/*
 * Gives a connection's stored peer address as text, through AddressText.
 */
#include "platform/net/tcp_conn.hpp"

#include "platform/net/peer_address.hpp"

namespace connserver {

std::string TcpConn::RemoteAddr() const { return AddressText(Peer(), peerLen_); }

}  // namespace connserver

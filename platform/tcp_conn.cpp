/*
 * Turns the peer address kept with a connection into text on demand.
 */
#include "platform/tcp_conn.hpp"

#include "platform/peer_address.hpp"

namespace connserver {

std::string TcpConn::RemoteAddr() const { return AddressText(Peer(), peerLen_); }

}  // namespace connserver

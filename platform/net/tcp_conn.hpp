#pragma once

#include <sys/socket.h>

#include <string>

#include "platform/base/unique_fd.hpp"
#include "platform/net/peer_address.hpp"

namespace connserver {

// An accepted TCP connection: the socket's one owner, and the peer address
// accept reported for it. Move-only; destroying it closes the socket.
class TcpConn {
 public:
  TcpConn() noexcept = default;
  TcpConn(UniqueFd socket, const sockaddr_storage& peer, socklen_t peerLen) noexcept
      : socket_(std::move(socket)), peer_(peer), peerLen_(peerLen) {}

  bool Valid() const noexcept { return socket_.Valid(); }
  int Fd() const noexcept { return socket_.Get(); }

  // The peer as "host:port", in AddressText's form.
  std::string RemoteAddr() const { return AddressText(Peer(), peerLen_); }

  const sockaddr* Peer() const noexcept { return reinterpret_cast<const sockaddr*>(&peer_); }
  socklen_t PeerLen() const noexcept { return peerLen_; }

  // Closes the socket now rather than at destruction.
  void Close() noexcept { socket_.Reset(); }

 private:
  UniqueFd socket_;
  sockaddr_storage peer_{};
  socklen_t peerLen_ = 0;
};

}  // namespace connserver

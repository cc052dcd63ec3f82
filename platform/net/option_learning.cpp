/*
 * Avoids setting options on accepted sockets that already got them from the listener. Apply has
 * SourceFor pick the entry for the socket's kind, decides that entry while it is kUnknown, and
 * sets the options if it is kPerConnection or missing.
 */
#include "platform/net/option_learning.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>

namespace connserver {
namespace {

bool IsMultipath(int fd) noexcept {
  int protocol = 0;
  return GetIntOption(fd, SOL_SOCKET, SO_PROTOCOL, protocol) == 0 && protocol == IPPROTO_MPTCP;
}

}  // namespace

// Members are initialised in declaration order, and multipathSource_ reads multipath_ and tcp_, so
// it must stay declared after them.
OptionLearning::OptionLearning(int listener, bool listenerTookThem) noexcept
    : listenerTookThem_(listenerTookThem),
      multipath_(IsMultipath(listener)),
      tcp_(listenerTookThem ? OptionSource::kUnknown : OptionSource::kPerConnection),
      multipathSource_(multipath_ ? tcp_ : OptionSource::kPerConnection) {}

OptionSource* OptionLearning::SourceFor(int fd) noexcept {
  // Only a Multipath listener hands out both kinds, and once both are
  // learnt alike the kind no longer matters.
  if (!multipath_ || (tcp_ == multipathSource_ && tcp_ != OptionSource::kUnknown)) {
    return &tcp_;
  }
  int protocol = 0;
  if (GetIntOption(fd, SOL_SOCKET, SO_PROTOCOL, protocol) != 0) {
    return nullptr;
  }
  return protocol == IPPROTO_MPTCP ? &multipathSource_ : &tcp_;
}

void OptionLearning::Apply(int fd) noexcept {
  OptionSource* const source = SourceFor(fd);
  if (source != nullptr && *source == OptionSource::kUnknown) {
    // Decided before the test below, so a socket that turns its kind to kPerConnection is given
    // the options itself.
    const std::optional<ConnectionOptionValues> seen[] = {ReadConnectionOptions(fd)};
    *source = ChooseOptionSource(listenerTookThem_, seen);
  }
  if (source == nullptr || *source == OptionSource::kPerConnection) {
    static_cast<void>(SetConnectionOptions(fd));
  }
}

}  // namespace connserver

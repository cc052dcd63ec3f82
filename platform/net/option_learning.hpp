#pragma once

#include "platform/net/connection_options.hpp"

namespace connserver {

// Where one listener's accepted connections get the five options from,
// learned per kind of socket: a Multipath listener hands a TCP client a
// TCP socket and a Multipath client a Multipath one, whose options are
// different kernel code. The first accepted socket of each kind decides
// for its kind, from what it reads back: no connection of our own, and no
// wait for the client.
class OptionLearning {
 public:
  // `listener`: the listening socket; `listenerTookThem`: SetConnectionOptions
  // succeeded on it. A listener that refused one never has it copied.
  OptionLearning(int listener, bool listenerTookThem) noexcept;

  // Gives the accepted socket `fd` the five unless its kind is known to
  // get them from the listener; a failure is ignored (a connection without
  // them is still served). One thread at a time.
  void Apply(int fd) noexcept;

 private:
  // Null when the kind cannot be read: that socket gets them itself.
  OptionSource* SourceFor(int fd) noexcept;

  const bool listenerTookThem_;
  const bool multipath_;  // the listener is Multipath TCP: both kinds come
  OptionSource tcp_;
  OptionSource multipathSource_;
};

}  // namespace connserver

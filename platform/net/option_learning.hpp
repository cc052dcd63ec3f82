#pragma once

#include "platform/net/connection_options.hpp"

namespace connserver {

// Where one listener's accepted connections get the five options from, per
// kind (a Multipath listener accepts TCP and Multipath sockets, whose
// options are different kernel code): the first accepted socket of each
// kind decides for its kind from what it reads back.
class OptionLearning {
 public:
  // `listener`: the listening socket; `listenerTookThem`: SetConnectionOptions
  // succeeded on it. A listener that refused one never has it copied.
  OptionLearning(int listener, bool listenerTookThem) noexcept;

  // Gives the accepted socket `fd` the five unless its kind gets them from
  // the listener; a failure is ignored. One thread at a time.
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

#pragma once

#include <memory>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/base/unique_fd.hpp"
#include "platform/net/tcp_listener.hpp"

namespace connserver {

struct ListenResult {
  std::unique_ptr<TcpListener> listener;
  Error err;
};

// Listens on network "tcp" at ":<port>" on every interface: one dual-stack
// IPv6 socket where the host maps IPv4, else IPv4, else IPv6 only; Multipath
// TCP where the kernel has it; SO_REUSEADDR, SetConnectionOptions and
// ListenBacklog. Errors read "listen tcp <address>: <syscall>: <cause>".
ListenResult Listen(std::string_view network, std::string_view address);

// Serves on a listening socket a service manager handed over and keeps
// (checked by InheritListener): makes it non-blocking and gives it
// SetConnectionOptions. Errors read "listen tcp <local>: <syscall>: <cause>".
ListenResult AdoptListener(UniqueFd socket);

}  // namespace connserver

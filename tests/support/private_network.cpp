#include "tests/support/private_network.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/unique_fd.hpp"

namespace connserver::testing {
namespace {
bool entered = false;
}

bool EnterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) {
    return false;
  }
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.Valid()) {
    return false;
  }
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(sock.Get(), SIOCGIFFLAGS, &req) != 0) {
    return false;
  }
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
  if (::ioctl(sock.Get(), SIOCSIFFLAGS, &req) != 0) {
    return false;
  }
  entered = true;
  return true;
}

bool InPrivateNetwork() { return entered; }

}  // namespace connserver::testing

#include "tests/support/private_network.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/unique_fd.hpp"

namespace connserver::testing {
namespace {

bool entered = false;
bool ownUserNamespace = false;
std::string whyNot = "EnterPrivateNetwork was not called";

std::string Failed(std::string_view what, int code) { return std::string(what) + ": " + std::strerror(code); }

// Writes all of `text` to `path`; empty on success, else what failed.
std::string WriteFile(const std::string& path, std::string_view text) {
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!file.Valid()) {
    return Failed("open " + path, errno);
  }
  const ssize_t n = ::write(file.Get(), text.data(), text.size());
  if (n < 0) {
    return Failed("write " + path, errno);
  }
  if (static_cast<std::size_t>(n) != text.size()) {
    return "write " + path + ": short write";
  }
  return {};
}

bool ReadFile(const std::string& path, std::string& out) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.Valid()) {
    return false;
  }
  char buf[256];
  const ssize_t n = ::read(file.Get(), buf, sizeof buf);
  if (n < 0) {
    return false;
  }
  out.assign(buf, static_cast<std::size_t>(n));
  return true;
}

// A user namespace in which this process keeps its uid and gid. The
// setgroups switch must be off before an unprivileged process may write
// its gid map.
std::string EnterUserAndNetworkNamespace() {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    return Failed("unshare(CLONE_NEWUSER|CLONE_NEWNET)", errno);
  }
  std::string failure = WriteFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n");
  if (failure.empty()) failure = WriteFile("/proc/self/setgroups", "deny");
  if (failure.empty()) failure = WriteFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n");
  return failure;
}

std::string BringLoopbackUp() {
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.Valid()) {
    return Failed("socket", errno);
  }
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(sock.Get(), SIOCGIFFLAGS, &req) != 0) {
    return Failed("SIOCGIFFLAGS lo", errno);
  }
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
  if (::ioctl(sock.Get(), SIOCSIFFLAGS, &req) != 0) {
    return Failed("SIOCSIFFLAGS lo", errno);
  }
  return {};
}

bool Binds(int family) {
  UniqueFd sock(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock.Valid()) {
    return true;  // no such family here: nothing of it can hold the port
  }
  const int on = 1;
  const int off = 0;
  static_cast<void>(::setsockopt(sock.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on));
  if (family == AF_INET6) {
    static_cast<void>(::setsockopt(sock.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off));
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    any.sin6_port = htons(3000);
    return ::bind(sock.Get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 || errno != EADDRINUSE;
  }
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = htons(3000);
  return ::bind(sock.Get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 || errno != EADDRINUSE;
}

}  // namespace

bool EnterPrivateNetwork() {
  if (entered) {
    return true;
  }
  std::string failure;
  if (::unshare(CLONE_NEWNET) != 0) {
    const int code = errno;
    if (code != EPERM) {
      whyNot = Failed("unshare(CLONE_NEWNET)", code);
      return false;
    }
    // Not root: a user namespace of our own grants what the network
    // namespace needs.
    failure = EnterUserAndNetworkNamespace();
    if (!failure.empty()) {
      whyNot = "not root, and " + failure;
      return false;
    }
    ownUserNamespace = true;
  }
  failure = BringLoopbackUp();
  if (!failure.empty()) {
    whyNot = failure;
    return false;
  }
  entered = true;
  whyNot.clear();
  return true;
}

bool InPrivateNetwork() { return entered; }

bool InOwnUserNamespace() { return ownUserNamespace; }

std::string NoPrivateNetworkReason() { return whyNot; }

bool Port3000Taken() { return !Binds(AF_INET6) || !Binds(AF_INET); }

NetSysctl::NetSysctl(std::string name, const std::string& value) : path_("/proc/sys/" + std::move(name)) {
  if (!entered) {
    failure_ = "no private network namespace to set " + path_ + " in (" + whyNot + ")";
    return;
  }
  if (!ReadFile(path_, old_)) {
    failure_ = Failed("read " + path_, errno);
    return;
  }
  failure_ = WriteFile(path_, value + "\n");
}

NetSysctl::~NetSysctl() {
  if (failure_.empty()) {
    static_cast<void>(WriteFile(path_, old_));
  }
}

}  // namespace connserver::testing

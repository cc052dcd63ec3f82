#include "tests/support/private_network.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/base/unique_fd.hpp"

namespace connserver::testing {
namespace {

bool entered = false;
bool ownUserNamespace = false;
bool stranded = false;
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

// Reads `path` (a few bytes at most) into `out`; empty on success, else
// what failed.
std::string ReadFile(const std::string& path, std::string& out) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.Valid()) {
    return Failed("open " + path, errno);
  }
  char buf[256];
  const ssize_t n = ::read(file.Get(), buf, sizeof buf);
  if (n < 0) {
    return Failed("read " + path, errno);
  }
  out.assign(buf, static_cast<std::size_t>(n));
  return {};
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

// The two ways into a network namespace with loopback up. Each returns
// empty on success, else what failed; a failure past the unshare leaves
// the caller in the new namespace, with loopback down.
using Route = std::string (*)();

// Takes CAP_SYS_ADMIN for the namespace and CAP_NET_ADMIN for loopback: a
// container's root often has the first and not the second.
std::string NetworkNamespaceAlone() {
  if (::unshare(CLONE_NEWNET) != 0) {
    return Failed("unshare(CLONE_NEWNET)", errno);
  }
  return BringLoopbackUp();
}

// A user namespace gives its creator every capability over the network
// namespace made with it, whatever it lacked outside. This process keeps
// its uid and gid (mapped to themselves). The setgroups switch must be
// off before an unprivileged process may write its gid map.
std::string NetworkNamespaceInUserNamespace() {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    return Failed("unshare(CLONE_NEWUSER|CLONE_NEWNET)", errno);
  }
  std::string failure = WriteFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n");
  if (failure.empty()) failure = WriteFile("/proc/self/setgroups", "deny");
  if (failure.empty()) failure = WriteFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n");
  if (failure.empty()) failure = BringLoopbackUp();
  return failure;
}

// Takes `route` in a child first, so that a route that fails halfway
// leaves this process where it was: a user namespace, once entered, can
// never be left, and a network namespace only with a privilege the
// process may not have. Empty when the route works there.
std::string TryInChild(Route route) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return Failed("pipe2", errno);
  }
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  const pid_t pid = ::fork();
  if (pid < 0) {
    return Failed("fork", errno);
  }
  if (pid == 0) {
    // This process has no other thread, so the child may allocate.
    const std::string failure = route();
    // The status says whether it worked; the text only says why not.
    const ssize_t written = ::write(writeEnd.Get(), failure.data(), failure.size());
    static_cast<void>(written);
    ::_exit(failure.empty() ? 0 : 1);
  }
  writeEnd.Reset();
  std::string said;
  char buf[512];
  ssize_t n = 0;
  while ((n = ::read(readEnd.Get(), buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) said.append(buf, static_cast<std::size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Failed("waitpid", errno);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return {};
  }
  return said.empty() ? "the trial child ended with status " + std::to_string(status) : said;
}

// Whether this process is in the network namespace `home` names.
bool IsIn(const UniqueFd& home) {
  struct stat there {};
  struct stat here {};
  return home.Valid() && ::fstat(home.Get(), &there) == 0 && ::stat("/proc/self/ns/net", &here) == 0 &&
         there.st_dev == here.st_dev && there.st_ino == here.st_ino;
}

// Back to `home` after a route failed; empty once there, else why not.
std::string ReturnTo(const UniqueFd& home) {
  if (IsIn(home)) {
    return {};
  }
  if (!home.Valid()) {
    return "its own network namespace could not be opened to return to";
  }
  if (::setns(home.Get(), CLONE_NEWNET) != 0) {
    return Failed("setns to its own network namespace", errno);
  }
  return IsIn(home) ? std::string() : "setns did not take it back to its own network namespace";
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
  if (stranded) {
    return false;
  }
  struct Way {
    const char* name;
    Route route;
    bool userNamespace;
  };
  static constexpr Way ways[] = {
      {"a network namespace", NetworkNamespaceAlone, false},
      {"a network namespace in a user namespace", NetworkNamespaceInUserNamespace, true},
  };
  const UniqueFd home(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
  std::string reasons;
  for (const Way& way : ways) {
    std::string failure = TryInChild(way.route);
    if (failure.empty()) {
      failure = way.route();
      if (failure.empty()) {
        entered = true;
        ownUserNamespace = way.userNamespace;
        whyNot.clear();
        return true;
      }
      // It worked in the child, yet not here (a limit reached meanwhile).
      const std::string back = ReturnTo(home);
      if (!back.empty()) {
        stranded = true;
        whyNot = "left in " + std::string(way.name) + " whose loopback is down (" + failure + "), and " + back;
        return false;
      }
    }
    reasons += (reasons.empty() ? "" : "; ") + std::string(way.name) + ": " + failure;
  }
  whyNot = reasons;
  return false;
}

bool InPrivateNetwork() { return entered; }

bool InOwnUserNamespace() { return ownUserNamespace; }

bool StrandedWithoutLoopback() { return stranded; }

std::string NoPrivateNetworkReason() { return whyNot; }

bool Port3000Taken() { return !Binds(AF_INET6) || !Binds(AF_INET); }

NetSysctl::NetSysctl(std::string name, const std::string& value) : path_("/proc/sys/" + std::move(name)) {
  if (!entered) {
    failure_ = "no private network namespace to set " + path_ + " in (" + whyNot + ")";
    return;
  }
  failure_ = ReadFile(path_, old_);
  if (failure_.empty()) {
    failure_ = WriteFile(path_, value + "\n");
  }
}

NetSysctl::~NetSysctl() {
  if (failure_.empty()) {
    static_cast<void>(WriteFile(path_, old_));
  }
}

}  // namespace connserver::testing

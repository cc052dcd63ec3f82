#pragma once

#include <string>

namespace connserver::testing {

// Moves this process into a network namespace of its own with the loopback
// interface up, so that tests can bind port 3000 without meeting another
// test or a real server. It tries a network namespace alone (which takes
// CAP_SYS_ADMIN and CAP_NET_ADMIN), then one inside a user namespace of
// its own, in which this process keeps its own uid and gid (mapped to
// themselves) and holds every capability over the new network namespace,
// and over nothing outside it: that is how anyone but root gets one, and
// a container's root without CAP_NET_ADMIN too. Children it starts run
// there; as anyone but root, without those capabilities.
// Each way is tried in a child first, so that one that fails halfway
// (loopback refused after the namespace was made) leaves this process in
// its own network namespace, never in one whose loopback is down.
// Must be called before any thread is started (the namespaces are per
// thread, inherited by threads and children created afterwards, and a
// process with threads cannot enter a user namespace). Returns false when
// neither way works; NoPrivateNetworkReason then says why.
bool EnterPrivateNetwork();

// Whether EnterPrivateNetwork succeeded in this process.
bool InPrivateNetwork();

// Whether it took a user namespace to do so.
bool InOwnUserNamespace();

// Whether a way that had worked in the trial child failed here and left
// this process in a network namespace whose loopback is down, with no way
// back: nothing can be tested on a network then.
bool StrandedWithoutLoopback();

// Why there is no private network namespace, for skip messages; empty
// when there is one.
std::string NoPrivateNetworkReason();

// Whether something on this network namespace holds TCP port 3000 (on
// the wildcard address, IPv4 or IPv6), so that the server could not bind
// it.
bool Port3000Taken();

// A per-network-namespace setting under /proc/sys (such as
// "net/core/somaxconn") set in this process's private namespace for the
// object's lifetime, and restored when it is destroyed. It never touches
// the host's: outside a private namespace it sets nothing and fails.
class NetSysctl {
 public:
  NetSysctl(std::string name, const std::string& value);
  ~NetSysctl();
  NetSysctl(const NetSysctl&) = delete;
  NetSysctl& operator=(const NetSysctl&) = delete;

  // Empty once set; otherwise why not, for a skip message.
  const std::string& Failure() const { return failure_; }

 private:
  std::string path_;
  std::string old_;
  std::string failure_;
};

}  // namespace connserver::testing

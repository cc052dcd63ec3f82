#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/unique_fd.hpp"

namespace connserver::testing {

using namespace std::chrono_literals;

// What one client saw of its connection to the server.
struct ClientResult {
  bool connected = false;
  unsigned localPort = 0;  // the client's own source port
  std::string received;    // bytes the server sent (none expected)
  bool closedByServer = false;  // saw EOF or a reset
  int error = 0;                // errno of the connect or read that failed
};

// The server's address on loopback, port 3000, for `family`, in `addr`;
// returns its length.
socklen_t ServerAddress(int family, sockaddr_storage& addr);

// A socket of `family` (IPv6 with IPV6_V6ONLY as `v6only`), `type` and
// `protocol` with SO_REUSEADDR, bound to the wildcard address at `port`
// and, with a `backlog` above 0, listening: what a service manager or
// another program holding the port makes. Invalid when the socket cannot
// be made here (a family or protocol the kernel lacks); a bind or listen
// that fails fails the test.
UniqueFd WildcardSocket(int family = AF_INET6, int type = SOCK_STREAM, int protocol = 0, bool v6only = false,
                        int backlog = 16, unsigned port = 3000);

// A client connected to port 3000 on the loopback address of `family`,
// left open; a connect that fails fails the test.
UniqueFd ConnectToServer(int family);

// The int value of socket option `level`/`name` on `fd`; a getsockopt that
// fails fails the test (and gives -1).
int IntOption(int fd, int level, int name);

// The local port `fd` is bound to, 0 when it cannot be read.
unsigned LocalPort(int fd, int family);

// Connects to port 3000 on the loopback address of `family` (AF_INET or
// AF_INET6), sends `payload` if any, and reads until the server closes the
// connection or `timeout` passes.
ClientResult ConnectAndWaitForClose(int family, std::string_view payload = {},
                                    std::chrono::milliseconds timeout = 5s);

// The log message the server writes for a client of `family` whose source
// port is `port`.
std::string ConnectionMessage(int family, unsigned port);

// How one client of a flood behaves once its connection is up.
enum class ClientKind {
  kSilent,      // sends nothing and waits for the server to close
  kSends,       // sends a few bytes, then waits
  kHalfCloses,  // shuts its sending side (SHUT_WR), then waits
  kResets,      // aborts at once: SO_LINGER 0, then close, sending a reset
};

const char* ClientKindName(ClientKind kind);

struct FloodOptions {
  std::size_t connections = 1000;  // made in all, one after another
  std::size_t inFlight = 64;       // open at the same time at most
  std::vector<ClientKind> kinds = {ClientKind::kSilent};  // cycled through
  std::vector<int> families = {AF_INET, AF_INET6};       // cycled through
  // The whole flood ends by then; connections still open are left
  // undecided (closedByServer false) and closed.
  std::chrono::milliseconds deadline = 20s;
  // Counted up as connections are established, for callers that wait for
  // a burst to land. May be null.
  std::atomic<std::size_t>* established = nullptr;
  // Requested from outside: starts no more connections. May be null.
  const std::atomic<bool>* stop = nullptr;
};

struct FloodResult {
  ClientKind kind = ClientKind::kSilent;
  int family = AF_INET;
  bool connected = false;       // the handshake completed
  unsigned localPort = 0;       // valid once connected
  bool closedByServer = false;  // saw EOF or a reset (not for kResets)
  bool closedInOrder = false;   // saw EOF: the server closed it, not a reset
  std::string received;         // bytes the server sent (none expected)
  int error = 0;                // errno of a connect or read that failed
};

// Runs a flood of non-blocking clients to port 3000 on loopback from the
// calling thread, driven by one epoll set: bounded by `connections` and by
// `deadline`, so it always ends by itself. One result per connection
// started, in the order they were started.
std::vector<FloodResult> RunFlood(const FloodOptions& options);

// Floods port 3000 from `threads` threads of their own, each a RunFlood
// with `options` as `vary` adjusts them for thread t (its stop is the
// object's own): a server that does not end keeps the clients in flight
// waiting until the flood's deadline. Destroying it finishes it.
class BackgroundFlood {
 public:
  explicit BackgroundFlood(FloodOptions options, int threads = 1,
                           const std::function<void(FloodOptions&, int)>& vary = nullptr);
  // One thread, `connections` with 32 in flight, ended in 5 s at the latest.
  explicit BackgroundFlood(std::size_t connections);
  ~BackgroundFlood();
  BackgroundFlood(const BackgroundFlood&) = delete;
  BackgroundFlood& operator=(const BackgroundFlood&) = delete;

  // Starts no more connections, waits for the threads and returns every
  // client, thread after thread.
  std::vector<FloodResult> Finish();
  // The same without the stop: until each flood ends by itself.
  std::vector<FloodResult> Wait();

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::future<std::vector<FloodResult>>> parts_;
};

// Every part's clients, part after part.
std::vector<FloodResult> Concatenate(std::vector<std::future<std::vector<FloodResult>>>& parts);

}  // namespace connserver::testing

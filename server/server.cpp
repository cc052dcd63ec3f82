#include "server/server.hpp"

#include "platform/net/open_listener.hpp"

#include <cerrno>
#include <chrono>
#include <algorithm>

namespace connserver {
namespace {

// Failures that mean the machine is short of descriptors or memory for a
// moment. The connection stays in the backlog, so accepting again at once
// would only spin; the loop backs off instead and serves it later.
bool IsResourceShortage(int code) {
  return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

constexpr std::chrono::milliseconds kFirstBackoff{5};
constexpr std::chrono::milliseconds kLongestBackoff{1000};

}  // namespace

std::unique_ptr<Server> NewServer(std::string addr) { return std::make_unique<Server>(std::move(addr)); }

Error Server::Start() {
  if (stopping.load()) {
    // A Stop came first: honour it without opening the port, which may
    // well be taken (the check under mu below closes the window left).
    return Error();
  }
  auto [opened, err] = inherited.Valid() ? AdoptListener(std::move(inherited)) : Listen("tcp", ":3000");
  if (openedHook) {
    openedHook();
  }
  TcpListener* const ln = opened.get();
  {
    const MutexLock lock(mu);
    if (stopping.load()) {
      // A Stop ran while the endpoint was being opened: it came first, so
      // it wins over what opening gave, a failure (the port taken)
      // included, and nothing is served.
      return Error();
    }
    if (err) {
      return err;
    }
    listener = std::move(opened);
    Running = true;
  }
  if (readyHook) {
    readyHook();
  }

  auto backoff = kFirstBackoff;
  while (isRunning()) {
    auto [conn, acceptErr] = ln->Accept();
    if (acceptErr) {
      // Stop clears Running before it shuts the endpoint down, both under
      // mu, so an accept that failed because of a stop always finds
      // Running false here.
      if (!isRunning()) {
        break;
      }
      if (!IsResourceShortage(acceptErr.Code())) {
        return acceptErr;
      }
      if (waitOrStop(backoff)) {
        break;
      }
      backoff = std::min(backoff * 2, kLongestBackoff);
      continue;
    }
    backoff = kFirstBackoff;
    if (ConnQueue* const queue = ConnChan) {
      // Waits for room as long as it takes, a stop included: a connection
      // accepted is a connection served. Stop has closed the port by then,
      // so nothing but this one waits; a handler that never frees room
      // (its log stalled) keeps it here until the stop's deadline ends the
      // process.
      static_cast<void>(queue->Put(conn));
      ++handedOver;
    }
    // Without a queue there is no one to hand the connection to: it is
    // closed here rather than left open.
  }

  const MutexLock lock(mu);
  Running = false;
  listener.reset();  // releases the descriptor Stop already shut down
  return Error();
}

Error Server::Stop() {
  const MutexLock lock(mu);
  Running = false;
  stopping.store(true);
  stopped.Ring();
  if (listener) {
    return listener->Close();
  }
  return Error();
}

void Server::AwaitStop() noexcept {
  for (std::uint32_t seen = stopped.Rings(); !stopping.load(); seen = stopped.Rings()) {
    stopped.WaitPast(seen);
  }
}

bool Server::isRunning() {
  const MutexLock lock(mu);
  return Running;
}

bool Server::waitOrStop(std::chrono::milliseconds delay) noexcept {
  const auto until = std::chrono::steady_clock::now() + delay;
  for (std::uint32_t seen = stopped.Rings(); !stopping.load(); seen = stopped.Rings()) {
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
    stopped.WaitPast(seen, until);
  }
  return true;
}

}  // namespace connserver

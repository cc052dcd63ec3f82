#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/unique_fd.hpp"

namespace connserver::testing {

using namespace std::chrono_literals;

// A FUSE file system of the test's own holding one file, "log", whose
// writes it answers at once until Stall, and from then on not at all: a
// writer blocks inside write(2), in the kernel, where no poll can see it
// coming, as on a file system whose daemon or disk has stopped. It does
// answer an interrupt, with EINTR, as a daemon stalled on its backing
// store still does: that is what lets the kernel release a writer that is
// killed (a process exiting), rather than keep it until the daemon
// answers.
//
// The daemon is a thread of this process speaking the kernel's protocol on
// /dev/fuse; the mount is made in a child of its own mount namespace, which
// opens the file and hands the descriptor over, so this (threaded) process
// keeps its mounts. Needs /dev/fuse and the right to mount (root, or a user
// namespace of our own); Why() says what is missing.
class StallingFileSystem {
 public:
  // `allowOthers`: processes of other users may use the file too
  // (allow_other), as a server run under a user of its own must.
  explicit StallingFileSystem(bool allowOthers = false);
  ~StallingFileSystem();
  StallingFileSystem(const StallingFileSystem&) = delete;
  StallingFileSystem& operator=(const StallingFileSystem&) = delete;

  // Empty when the file is open; otherwise why not, for a skip message.
  const std::string& Why() const { return why_; }

  // The file, opened for writing: give it to a child as standard error.
  int LogFd() const { return log_.Get(); }

  // From now on, writes are held unanswered.
  void Stall();

  // Everything written and answered so far.
  std::string Written();
  // Writes held unanswered right now, and the data of each.
  std::vector<std::string> HeldWrites();

  // Waits until `n` writes are held.
  bool WaitForHeldWrites(std::size_t n, std::chrono::milliseconds timeout = 5s);

 private:
  void Serve();
  void Reply(std::uint64_t unique, int error, const void* body, std::size_t size);

  std::string why_;
  std::string dir_;
  UniqueFd fuse_;
  UniqueFd log_;
  UniqueFd wake_;       // eventfd that ends the daemon
  pid_t mounter_ = -1;  // the child holding the mount namespace
  UniqueFd mounterLink_;

  std::mutex mu_;
  std::condition_variable changed_;
  bool stalled_ = false;  // guarded by mu_
  std::string written_;   // guarded by mu_
  struct Held {
    std::uint64_t unique;
    std::string data;
  };
  std::vector<Held> held_;  // guarded by mu_
  std::thread daemon_;
};

}  // namespace connserver::testing

#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/base/unique_fd.hpp"

namespace connserver::testing {

// The two forms NOTIFY_SOCKET can take: a file system path, or an abstract
// name (written with a leading '@').
enum class NotifyForm { kPath, kAbstract };

struct Datagram {
  std::string text;
  pid_t sender = -1;  // from SCM_CREDENTIALS, as a service manager sees it
};

// A datagram socket of the test's own in the place a service manager would
// listen: a fresh path under /tmp (removed again on destruction) or a fresh
// abstract name in this network namespace. SO_PASSCRED is on, so each
// message carries the sender's process id, which is what systemd's
// NotifyAccess=main checks. A failure to set it up fails the test.
class NotifyReceiver {
 public:
  explicit NotifyReceiver(NotifyForm form);
  ~NotifyReceiver();
  NotifyReceiver(const NotifyReceiver&) = delete;
  NotifyReceiver& operator=(const NotifyReceiver&) = delete;

  // The value for NOTIFY_SOCKET.
  const std::string& Name() const { return name_; }

  // The next datagram, waiting at most `timeout` for it.
  std::optional<Datagram> Receive(std::chrono::milliseconds timeout);

  // Fills the socket's receive queue with datagrams of the test's own
  // until it takes no more, as a manager that has stopped reading leaves
  // it: a sender that waits for room then waits until someone reads.
  // Returns how many it took.
  int FillQueue();

 private:
  UniqueFd sock_;
  std::string dir_;
  std::string name_;
};

// A text unique to this process and call, for socket names and the like.
std::string UniqueSuffix();

}  // namespace connserver::testing

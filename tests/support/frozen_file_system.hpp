#pragma once

#include <string>

#include "platform/base/unique_fd.hpp"

namespace connserver::testing {

// A small ext4 file system of the test's own on a loop device, holding one
// file, "log", that Freeze stops (fsfreeze): a write to it then waits in
// the kernel where nothing interrupts it, SIGKILL included, until Thaw. A
// process with a thread in such a write cannot even finish exiting.
//
// It is mounted in a child of its own mount namespace, which hands the
// file and the mount's root over and thaws the file system when this
// object goes or the test process dies, however it dies. Needs root, a
// loop device and mkfs.ext4; Why() says what is missing.
class FrozenFileSystem {
 public:
  FrozenFileSystem();
  ~FrozenFileSystem();
  FrozenFileSystem(const FrozenFileSystem&) = delete;
  FrozenFileSystem& operator=(const FrozenFileSystem&) = delete;

  // Empty when the file is open; otherwise why not, for a skip message.
  const std::string& Why() const { return why_; }

  // The file, opened for reading and appending: give it to a child as standard error.
  int LogFd() const { return log_.Get(); }

  // Everything in the file so far (readable while frozen).
  std::string Written() const;

  bool Freeze();
  bool Thaw();

 private:
  std::string why_;
  std::string dir_;
  UniqueFd log_;
  UniqueFd root_;  // the mount's root directory, what freezing is asked of
  pid_t mounter_ = -1;
  UniqueFd mounterLink_;
};

}  // namespace connserver::testing

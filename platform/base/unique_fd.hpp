#pragma once

#include <unistd.h>

#include <utility>

namespace connserver {

// The one owner of a file descriptor, which it closes when destroyed;
// move-only, so no number is closed twice or used after its close.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { Reset(); }

  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset(other.Release());
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const noexcept { return fd_; }
  bool Valid() const noexcept { return fd_ >= 0; }

  // Hands the number on; this object no longer owns it.
  int Release() noexcept { return std::exchange(fd_, -1); }

  // Closes the owned descriptor, if any, and takes `fd`. close(2)'s result
  // is ignored: Linux frees the number even when it reports an error.
  void Reset(int fd = -1) noexcept {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace connserver

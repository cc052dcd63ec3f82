#pragma once

#include <string>
#include <string_view>

namespace connserver {

// The result of an operation that can fail: empty on success, otherwise the
// failure's whole text and, where a system call failed, its errno.
class [[nodiscard]] Error {
 public:
  Error() = default;  // no error

  // A failure described by `text`; `code` is the errno behind it, or 0.
  static Error New(std::string text, int code = 0) { return Error(std::move(text), code, true); }

  // "<context>: <syscall>: <cause>" ("<context>: <cause>" for an empty
  // `syscall`), the cause being ErrnoText(code): e.g.
  // "listen tcp :3000: bind: address already in use".
  static Error FromErrno(std::string_view context, std::string_view syscall, int code);

  explicit operator bool() const noexcept { return failed_; }
  const std::string& Text() const noexcept { return text_; }
  int Code() const noexcept { return code_; }

 private:
  Error(std::string text, int code, bool failed) : text_(std::move(text)), code_(code), failed_(failed) {}

  std::string text_;
  int code_ = 0;
  bool failed_ = false;
};

// strerror's text for `code` with its first letter in lower case.
std::string ErrnoText(int code);

}  // namespace connserver

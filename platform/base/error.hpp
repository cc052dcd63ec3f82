#pragma once

#include <string>
#include <string_view>

namespace connserver {

// The result of an operation that can fail: "none" on success, otherwise a
// failure carrying its whole human-readable text and, where a system call
// failed, the errno it left. Functions return it last, and callers test it
// right after the call.
class [[nodiscard]] Error {
 public:
  // No error.
  Error() = default;

  // A failure described by `text`; `code` is the errno behind it, or 0.
  static Error New(std::string text, int code = 0) { return Error(std::move(text), code, true); }

  // A failure of system call `syscall` with errno `code`, laid out as
  // "<context>: <syscall>: <cause>", or "<context>: <cause>" when `syscall`
  // is empty. The cause is the errno's description in lower case, e.g.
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

// The errno description used in error texts: strerror's text with its first
// letter in lower case ("address already in use").
std::string ErrnoText(int code);

}  // namespace connserver

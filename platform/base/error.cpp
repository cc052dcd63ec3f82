#include "platform/base/error.hpp"

#include <cctype>
#include <cstring>

namespace connserver {

std::string ErrnoText(int code) {
  char buf[128];
  // The GNU strerror_r returns a pointer that may or may not be `buf`.
  std::string text = ::strerror_r(code, buf, sizeof buf);
  if (!text.empty()) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error Error::FromErrno(std::string_view context, std::string_view syscall, int code) {
  std::string text(context);
  text += ": ";
  if (!syscall.empty()) {
    text += syscall;
    text += ": ";
  }
  text += ErrnoText(code);
  return New(std::move(text), code);
}

}  // namespace connserver

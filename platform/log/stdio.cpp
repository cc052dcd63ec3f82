#include "platform/log/stdio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/log/write_all.hpp"

namespace connserver {

Error ReserveStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
      continue;
    }
    // open returns the lowest free number, `fd` itself; the placeholder
    // lives as long as the process, so nothing owns it. A path-only
    // descriptor (no /dev/null in a bare container) holds the number as
    // well: reads and writes on it fail with EBADF.
    int placeholder = ::open("/dev/null", O_RDWR);
    if (placeholder < 0) {
      placeholder = ::open("/", O_PATH);
    }
    if (placeholder < 0) {
      return Error::FromErrno("reserve standard descriptor " + std::to_string(fd), "open", errno);
    }
    if (placeholder != fd) {
      // Some other thread took `fd` first; there is none this early.
      ::close(placeholder);
    }
  }
  return Error();
}

void PrintLine(std::string_view line) noexcept {
  // A reader that has gone ends the process by SIGPIPE unless it is ignored.
  static_cast<void>(WriteAll(STDOUT_FILENO, line));
}

}  // namespace connserver

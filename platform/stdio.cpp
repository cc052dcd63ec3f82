#include "platform/stdio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/write_all.hpp"

namespace connserver {

void ReserveStandardDescriptors() noexcept {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
      continue;
    }
    // open returns the lowest free number, which is `fd` itself; the
    // placeholder lives as long as the process, so nothing owns it.
    const int placeholder = ::open("/dev/null", O_RDWR);
    if (placeholder >= 0 && placeholder != fd) {
      ::close(placeholder);
    }
  }
}

void PrintLine(std::string_view line) noexcept { static_cast<void>(WriteAll(STDOUT_FILENO, line)); }

}  // namespace connserver

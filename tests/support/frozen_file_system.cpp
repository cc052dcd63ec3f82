#include "tests/support/frozen_file_system.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace connserver::testing {
namespace {

constexpr const char* kMkfs[] = {"/usr/sbin/mkfs.ext4", "/sbin/mkfs.ext4"};

// sendmsg of `count` descriptors with one byte; async-signal-safe.
bool SendFds(int link, const int* fds, int count) {
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = CMSG_SPACE(static_cast<unsigned>(count) * sizeof(int));
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(static_cast<unsigned>(count) * sizeof(int));
  std::memcpy(CMSG_DATA(c), fds, static_cast<unsigned>(count) * sizeof(int));
  return ::sendmsg(link, &msg, MSG_NOSIGNAL) == 1;
}

// The two descriptors the mounter sends, or false after 10 s.
bool ReceiveFds(int link, UniqueFd& first, UniqueFd& second) {
  pollfd p{link, POLLIN, 0};
  if (::poll(&p, 1, 10'000) != 1) return false;
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  if (::recvmsg(link, &msg, MSG_CMSG_CLOEXEC) != 1) return false;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  if (c == nullptr || c->cmsg_type != SCM_RIGHTS || c->cmsg_len != CMSG_LEN(2 * sizeof(int))) return false;
  int fds[2];
  std::memcpy(fds, CMSG_DATA(c), sizeof fds);
  first = UniqueFd(fds[0]);
  second = UniqueFd(fds[1]);
  return true;
}

// "/dev/loopN" into `out`; async-signal-safe.
void LoopPath(char (&out)[32], int n) {
  std::memcpy(out, "/dev/loop", 9);
  char digits[12];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  char* p = out + 9;
  while (count > 0) *p++ = digits[--count];
  *p = '\0';
}

}  // namespace

FrozenFileSystem::FrozenFileSystem() {
  if (::geteuid() != 0) {
    why_ = "a loop-mounted file system takes root";
    return;
  }
  const char* mkfs = nullptr;
  for (const char* candidate : kMkfs) {
    if (::access(candidate, X_OK) == 0) mkfs = candidate;
  }
  if (mkfs == nullptr) {
    why_ = "no mkfs.ext4 (Debian package e2fsprogs)";
    return;
  }
  char dir[] = "/tmp/connserver-frozen-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    why_ = std::string("mkdtemp: ") + std::strerror(errno);
    return;
  }
  dir_ = dir;
  const std::string image = dir_ + "/image";
  const std::string mountPoint = dir_ + "/mnt";
  const std::string logPath = mountPoint + "/log";
  {
    const UniqueFd file(::open(image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!file.Valid() || ::ftruncate(file.Get(), 16 << 20) != 0 || ::mkdir(mountPoint.c_str(), 0755) != 0) {
      why_ = std::string("preparing the image: ") + std::strerror(errno);
      return;
    }
  }
  const std::string command = std::string(mkfs) + " -q -F " + image + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) {
    why_ = "mkfs.ext4 failed";
    return;
  }

  int link[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, link) != 0) {
    why_ = std::string("socketpair: ") + std::strerror(errno);
    return;
  }
  mounter_ = ::fork();
  if (mounter_ == 0) {
    // Async-signal-safe calls only: the test process may have threads.
    ::close(link[0]);
    const int out = link[1];
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(1);
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    const int backing = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    if (control < 0 || backing < 0) _exit(2);
    char device[32];
    bool mounted = false;
    // Other processes take loop devices too: a free one may be gone by the
    // time it is configured, and where /dev is not devtmpfs a new one has
    // no node: wait a moment for one of those in use to come free.
    for (int attempt = 0; attempt < 50 && !mounted; ++attempt) {
      const int n = ::ioctl(control, LOOP_CTL_GET_FREE);
      if (n < 0) _exit(3);
      LoopPath(device, n);
      const int loop = ::open(device, O_RDWR | O_CLOEXEC);
      if (loop < 0) {
        const timespec pause{0, 100'000'000};
        ::nanosleep(&pause, nullptr);
        continue;
      }
      loop_config config{};
      config.fd = static_cast<std::uint32_t>(backing);
      // Released as soon as the file system is gone.
      config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
      if (::ioctl(loop, LOOP_CONFIGURE, &config) == 0) {
        mounted = ::mount(device, mountPoint.c_str(), "ext4", MS_NOSUID | MS_NODEV, nullptr) == 0;
        if (!mounted) _exit(4);
      }
      ::close(loop);
      if (!mounted) {
        const timespec pause{0, 10'000'000};
        ::nanosleep(&pause, nullptr);
      }
    }
    if (!mounted) _exit(5);
    const int fds[2] = {::open(logPath.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644),
                        ::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (fds[0] < 0 || fds[1] < 0 || !SendFds(out, fds, 2)) _exit(6);
    // Until the test lets go of its end, however it ends: then thawed, so
    // that nothing stays stuck in a write.
    char byte;
    while (::read(out, &byte, 1) > 0) {
    }
    ::ioctl(fds[1], FITHAW, 0);
    _exit(0);
  }
  ::close(link[1]);
  mounterLink_ = UniqueFd(link[0]);
  if (mounter_ < 0 || !ReceiveFds(mounterLink_.Get(), log_, root_)) {
    int status = 0;
    if (mounter_ > 0 && ::waitpid(mounter_, &status, 0) == mounter_ && WIFEXITED(status)) {
      static const char* const kSteps[] = {"", "a mount namespace of its own", "/dev/loop-control or the image",
                                           "a free loop device", "ext4 mount", "loop device with a node in /dev",
                                           "the file on it"};
      const int step = WEXITSTATUS(status);
      why_ = std::string("cannot mount a loop-mounted ext4 of the test's own: no ") +
             (step > 0 && step < 7 ? kSteps[step] : "report");
    } else {
      why_ = "the mounting child did not report";
    }
    mounter_ = -1;
  }
}

FrozenFileSystem::~FrozenFileSystem() {
  Thaw();
  log_.Reset();
  root_.Reset();
  mounterLink_.Reset();
  if (mounter_ > 0) ::waitpid(mounter_, nullptr, 0);
  if (!dir_.empty()) {
    ::unlink((dir_ + "/image").c_str());
    ::rmdir((dir_ + "/mnt").c_str());
    ::rmdir(dir_.c_str());
  }
}

std::string FrozenFileSystem::Written() const {
  std::string text;
  char buf[4096];
  off_t at = 0;
  for (ssize_t n; (n = ::pread(log_.Get(), buf, sizeof buf, at)) > 0; at += n) text.append(buf, static_cast<std::size_t>(n));
  return text;
}

bool FrozenFileSystem::Freeze() { return root_.Valid() && ::ioctl(root_.Get(), FIFREEZE, 0) == 0; }

bool FrozenFileSystem::Thaw() { return root_.Valid() && ::ioctl(root_.Get(), FITHAW, 0) == 0; }

}  // namespace connserver::testing

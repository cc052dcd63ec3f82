/*
 * Mounts a FUSE file system from a forked child and serves it from a thread of this process, so
 * that writes to its one file can be left unanswered. Over a socket pair the child hands back the
 * /dev/fuse descriptor first and then, once the daemon thread has answered its open, the
 * descriptor of the file. After that each WRITE request is either appended to written_ or parked
 * in held_, both guarded by mu_. Teardown answers the parked writes and closes the file before it
 * stops the daemon, because that close needs an answer too.
 */
#include "tests/support/stalling_file_system.hpp"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace connserver::testing {
namespace {

constexpr std::uint64_t kRootNode = FUSE_ROOT_ID;
// Any id but the root's would do: the kernel learns it from the LOOKUP answer and sends it back in
// later requests.
constexpr std::uint64_t kLogNode = 2;

// What the mounting child reports: the step that failed (0: none) and its
// errno, with a descriptor attached when it succeeded.
struct ChildReport {
  int step;
  int error;
};

// In the order the child takes them. kOk is 0, so a zeroed ChildReport reads as "no step failed".
enum Step { kOk, kUnshare, kPrivate, kOpenDevice, kMount, kOpenLog, kSend };

const char* StepName(int step) {
  switch (step) {
    case kUnshare: return "unshare(CLONE_NEWNS)";
    case kPrivate: return "making / private";
    case kOpenDevice: return "opening /dev/fuse";
    case kMount: return "mounting a fuse file system";
    case kOpenLog: return "opening the file";
    default: return "sending the descriptor";
  }
}

// sendmsg with one descriptor, or none when `fd` < 0; async-signal-safe.
bool SendReport(int link, ChildReport report, int fd) {
  iovec iov{&report, sizeof report};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  // MSG_NOSIGNAL turns a vanished peer into a false return instead of a SIGPIPE.
  return ::sendmsg(link, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof report);
}

// The next report, waiting at most `timeout`; its descriptor, if any, goes
// to `fd`.
bool ReceiveReport(int link, ChildReport& report, UniqueFd& fd, std::chrono::milliseconds timeout) {
  pollfd p{link, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) {
    return false;
  }
  iovec iov{&report, sizeof report};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // A child that died makes the socket readable too; recvmsg then returns 0, which fails this size
  // check without waiting out the timeout.
  if (::recvmsg(link, &msg, MSG_CMSG_CLOEXEC) != static_cast<ssize_t>(sizeof report)) {
    return false;
  }
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      int received = -1;
      std::memcpy(&received, CMSG_DATA(c), sizeof received);
      fd = UniqueFd(received);
    }
  }
  return true;
}

// Appends the decimal `value` to `out`; async-signal-safe.
char* PutDecimal(char* out, unsigned value) {
  char digits[16];
  int n = 0;
  // Digits come out lowest first and are copied back reversed: 507 is stored as 7, 0, 5. Testing
  // at the end lets 0 yield one digit. No terminator is written.
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) {
    *out++ = digits[--n];
  }
  return out;
}

// The size stays 0 however much has been written.
fuse_attr AttrOf(std::uint64_t node) {
  fuse_attr attr{};
  attr.ino = node;
  attr.nlink = node == kRootNode ? 2 : 1;
  attr.mode = node == kRootNode ? (S_IFDIR | 0755) : (S_IFREG | 0666);
  attr.uid = ::getuid();
  attr.gid = ::getgid();
  attr.blksize = 4096;
  return attr;
}

}  // namespace

StallingFileSystem::StallingFileSystem(bool allowOthers) {
  char dir[] = "/tmp/connserver-stall-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    why_ = std::string("mkdtemp: ") + std::strerror(errno);
    return;
  }
  // Set as soon as the directory exists, so that the destructor removes it on every later failure
  // path too.
  dir_ = dir;
  const std::string logPath = dir_ + "/log";
  // Prepared before the fork: the child may only make async-signal-safe
  // calls.
  char options[128] = "rootmode=40000,user_id=";
  // With uid and gid 1000, allowOthers and device 5 the string ends up as
  // "rootmode=40000,user_id=1000,group_id=1000,allow_other,fd=5". At ten digits a number it needs
  // at most 80 of the 128 bytes.
  char* p = PutDecimal(options + std::strlen(options), ::getuid());
  std::memcpy(p, ",group_id=", 10);
  p = PutDecimal(p + 10, ::getgid());
  if (allowOthers) {
    std::memcpy(p, ",allow_other", 12);
    p += 12;
  }
  // Five bytes, to include the terminator; fdAt points at it, and the child writes the device
  // number over it once it has opened the device.
  std::memcpy(p, ",fd=", 5);
  char* const fdAt = p + 4;

  int link[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, link) != 0) {
    why_ = std::string("socketpair: ") + std::strerror(errno);
    return;
  }
  mounter_ = ::fork();
  if (mounter_ < 0) {
    why_ = std::string("fork: ") + std::strerror(errno);
    ::close(link[0]);
    ::close(link[1]);
    return;
  }
  if (mounter_ == 0) {
    ::close(link[0]);
    const int out = link[1];
    // Reads errno, so it must directly follow the call that failed. _exit skips the exit handlers
    // and stdio buffers copied from the parent.
    const auto fail = [out](int step) {
      SendReport(out, ChildReport{step, errno}, -1);
      ::_exit(1);
    };
    if (::unshare(CLONE_NEWNS) != 0) fail(kUnshare);
    // Without this, a shared / would propagate the new mount back into the namespace the parent
    // lives in.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(kPrivate);
    const int device = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (device < 0) fail(kOpenDevice);
    *PutDecimal(fdAt, static_cast<unsigned>(device)) = '\0';
    if (::mount("connserver-stall", dir, "fuse", MS_NOSUID | MS_NODEV, options) != 0) fail(kMount);
    // Must come before the open below, which blocks until someone answers its LOOKUP and OPEN. The
    // child then drops its own copy, leaving the device to the parent.
    if (!SendReport(out, ChildReport{kOk, 0}, device)) fail(kSend);
    ::close(device);
    // Answered by the parent's daemon, which has the device by now.
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CLOEXEC);
    if (log < 0) fail(kOpenLog);
    if (!SendReport(out, ChildReport{kOk, 0}, log)) fail(kSend);
    ::close(log);
    // Holds the mount namespace until the parent closes its end.
    char byte;
    // The parent never sends anything on this socket, so the read blocks until end of file, which
    // also comes if the parent dies.
    while (::read(out, &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(link[1]);
  // With the parent's copy of link[1] closed, the child holds the only other end, and its death is
  // seen here as end of file.
  mounterLink_ = UniqueFd(link[0]);

  // Stays at kOk when nothing arrives, which is how the message below tells silence from a failed
  // step.
  ChildReport report{};
  if (!ReceiveReport(mounterLink_.Get(), report, fuse_, 5s) || report.step != kOk || !fuse_.Valid()) {
    why_ = report.step != kOk ? std::string("cannot mount a FUSE file system of the test's own: ") +
                                    StepName(report.step) + " failed: " + std::strerror(report.error) +
                                    " (it needs /dev/fuse and root or a user namespace)"
                              : "the mounting child did not report";
    return;
  }
  // Created before the thread starts, since Serve polls it from its first round.
  wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC));
  // Has to run before the next report is awaited: the child is stuck in open until it answers. If
  // that report fails, the thread runs on until the destructor.
  daemon_ = std::thread([this] { Serve(); });
  if (!ReceiveReport(mounterLink_.Get(), report, log_, 5s) || report.step != kOk || !log_.Valid()) {
    why_ = std::string("cannot open the file on the FUSE file system: ") +
           (report.step != kOk ? std::string(StepName(report.step)) + " failed: " + std::strerror(report.error)
                               : "no report");
  }
}

StallingFileSystem::~StallingFileSystem() {
  {
    // Let every writer go, so that closing the file below finds no write
    // under way.
    const std::lock_guard lock(mu_);
    // Cleared under the same lock as the replies, so a write arriving later is answered at once
    // instead of being parked again.
    stalled_ = false;
    for (const auto& h : held_) {
      fuse_write_out out{};
      // Claims the full length, so the writer sees a complete write, though the data is not added
      // to written_.
      out.size = static_cast<std::uint32_t>(h.data.size());
      Reply(h.unique, 0, &out, sizeof out);
    }
    held_.clear();
  }
  log_.Reset();  // its FLUSH is answered by the daemon, still running
  // Ends the child's read loop; the kill and wait below make sure it is gone and reaped, and the
  // mount namespace goes with it.
  mounterLink_.Reset();
  if (mounter_ > 0) {
    ::kill(mounter_, SIGKILL);
    ::waitpid(mounter_, nullptr, 0);
  }
  if (daemon_.joinable()) {
    static_cast<void>(::eventfd_write(wake_.Get(), 1));
    daemon_.join();
  }
  fuse_.Reset();
  if (!dir_.empty()) {
    ::rmdir(dir_.c_str());
  }
}

void StallingFileSystem::Stall() {
  const std::lock_guard lock(mu_);
  stalled_ = true;
}

std::string StallingFileSystem::Written() {
  const std::lock_guard lock(mu_);
  return written_;
}

std::vector<std::string> StallingFileSystem::HeldWrites() {
  const std::lock_guard lock(mu_);
  std::vector<std::string> data;
  for (const auto& h : held_) {
    data.push_back(h.data);
  }
  return data;
}

bool StallingFileSystem::WaitForHeldWrites(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Answered and interrupted writes notify as well, so the count is checked again at each wakeup.
  // More than `n` also satisfies it; on timeout the result is false.
  return changed_.wait_for(lock, timeout, [&] { return held_.size() >= n; });
}

void StallingFileSystem::Reply(std::uint64_t unique, int error, const void* body, std::size_t size) {
  fuse_out_header header{};
  // An error reply is the header alone: ENOENT (2) goes out as error -2 with a length of 16, and
  // `body` is ignored.
  header.len = static_cast<std::uint32_t>(sizeof header + (error == 0 ? size : 0));
  header.error = -error;
  header.unique = unique;
  iovec parts[2] = {{&header, sizeof header}, {const_cast<void*>(body), error == 0 ? size : 0}};
  // A reply to a request the kernel has given up on fails with ENOENT;
  // nothing to do about it.
  if (::writev(fuse_.Get(), parts, error == 0 && size > 0 ? 2 : 1) < 0) {
    return;
  }
}

void StallingFileSystem::Serve() {
  // Room for the largest write the kernel may send (max_write below).
  std::vector<char> buf(FUSE_MIN_READ_BUFFER + 128 * 1024);
  for (;;) {
    pollfd fds[2] = {{fuse_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      continue;
    }
    // Looked at before the device, so once the destructor signals, no further request is read.
    if (fds[1].revents != 0) {
      return;
    }
    const ssize_t n = ::read(fuse_.Get(), buf.data(), buf.size());
    if (n < 0) {
      // ENOENT means the request was withdrawn before it could be read; the next one may be fine.
      if (errno == EINTR || errno == EAGAIN || errno == ENOENT) continue;
      return;  // ENODEV: unmounted
    }
    if (static_cast<std::size_t>(n) < sizeof(fuse_in_header)) continue;
    fuse_in_header in{};
    std::memcpy(&in, buf.data(), sizeof in);
    const char* const body = buf.data() + sizeof in;
    switch (in.opcode) {
      case FUSE_INIT: {
        fuse_init_in init{};
        // Copies no more than was received; fields an older, shorter request lacks stay zero.
        std::memcpy(&init, body, std::min(sizeof init, static_cast<std::size_t>(n) - sizeof in));
        fuse_init_out out{};
        out.major = FUSE_KERNEL_VERSION;
        // The lower minor wins: a kernel at 31 and headers at 38 settle on 31.
        out.minor = std::min<std::uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
        out.max_readahead = init.max_readahead;
        out.max_background = 16;
        out.congestion_threshold = 12;
        // A longer write(2) is split by the kernel into several WRITE requests.
        out.max_write = 128 * 1024;
        out.time_gran = 1;
        Reply(in.unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_LOOKUP: {
        // The body of a LOOKUP is the name, with its terminator.
        if (in.nodeid != kRootNode || std::strcmp(body, "log") != 0) {
          Reply(in.unique, ENOENT, nullptr, 0);
          break;
        }
        fuse_entry_out out{};
        out.nodeid = kLogNode;
        // Seconds for which the kernel may reuse this answer without asking again.
        out.entry_valid = 3600;
        out.attr_valid = 3600;
        out.attr = AttrOf(kLogNode);
        Reply(in.unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_GETATTR:
      case FUSE_SETATTR: {
        // SETATTR gets the same fixed attributes, so a requested change is accepted but has no
        // effect.
        fuse_attr_out out{};
        out.attr_valid = 3600;
        out.attr = AttrOf(in.nodeid);
        Reply(in.unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_OPEN: {
        fuse_open_out out{};
        out.fh = 1;
        // Straight to the daemon, not into the page cache: each write(2)
        // is a WRITE request that waits for its answer.
        out.open_flags = FOPEN_DIRECT_IO;
        Reply(in.unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_WRITE: {
        fuse_write_in w{};
        std::memcpy(&w, body, sizeof w);
        std::string data(body + sizeof w, std::min<std::size_t>(w.size, static_cast<std::size_t>(n) - sizeof in - sizeof w));
        // Held from the test of stalled_ to the end of the case, so any write handled after Stall
        // returns is parked.
        const std::lock_guard lock(mu_);
        if (stalled_) {
          held_.push_back(Held{in.unique, std::move(data)});
        } else {
          // The offset in the request is not used: data is kept in order of arrival.
          written_ += data;
          fuse_write_out out{};
          out.size = w.size;
          Reply(in.unique, 0, &out, sizeof out);
        }
        changed_.notify_all();
        break;
      }
      case FUSE_INTERRUPT: {
        fuse_interrupt_in i{};
        std::memcpy(&i, body, sizeof i);
        const std::lock_guard lock(mu_);
        // i.unique names the request to interrupt, in.unique the interrupt itself. A write already
        // answered is no longer in held_, and the interrupt is then ignored.
        const auto it = std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.unique == i.unique; });
        if (it != held_.end()) {
          Reply(it->unique, EINTR, nullptr, 0);
          // Removed once answered, so that the destructor does not reply to it a second time.
          held_.erase(it);
          changed_.notify_all();
        }
        break;  // an interrupt itself gets no answer
      }
      case FUSE_FORGET:
      case FUSE_BATCH_FORGET:
        break;  // no answer expected
      case FUSE_FLUSH:
      case FUSE_RELEASE:
      case FUSE_FSYNC:
      case FUSE_DESTROY:
        // Answered even while stalled: only writes are held back, so closing the file does not
        // hang.
        Reply(in.unique, 0, nullptr, 0);
        break;
      default:
        // Tells the kernel that the operation is not implemented here.
        Reply(in.unique, ENOSYS, nullptr, 0);
        break;
    }
  }
}

}  // namespace connserver::testing

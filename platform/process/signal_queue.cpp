#include "platform/process/signal_queue.hpp"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <string>

namespace connserver {
namespace {

// The queue of each signal; the handler reads it, so lock-free atomics.
std::atomic<SignalQueue*> subscribers[NSIG];
static_assert(std::atomic<SignalQueue*>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

void Deliver(int signo) {
  const int savedErrno = errno;
  if (signo > 0 && signo < NSIG) {
    if (SignalQueue* queue = subscribers[signo].load()) {
      static_cast<void>(queue->TryPut(signo));
    }
  }
  errno = savedErrno;
}

}  // namespace

// make_unique value-initialises the slots: all 0, free.
SignalQueue::SignalQueue(std::size_t capacity)
    : capacity_(capacity < 1 ? 1 : capacity), slots_(std::make_unique<std::atomic<int>[]>(capacity_)) {}

bool SignalQueue::TryPut(int signo) noexcept {
  received_.store(true);
  for (std::size_t i = 0; i < capacity_; ++i) {
    int expected = 0;
    if (slots_[i].compare_exchange_strong(expected, signo)) {
      put_.Ring();
      return true;
    }
  }
  return false;
}

int SignalQueue::Take() noexcept {
  for (;;) {
    const std::uint32_t seen = put_.Rings();
    for (std::size_t i = 0; i < capacity_; ++i) {
      if (const int signo = slots_[i].exchange(0); signo != 0) {
        return signo;
      }
    }
    put_.WaitPast(seen);
  }
}

Error SubscribeSignals(SignalQueue& queue, std::initializer_list<int> signals) {
  sigset_t subscribed;
  sigemptyset(&subscribed);
  for (const int signo : signals) {
    if (signo <= 0 || signo >= NSIG) {
      return Error::New("invalid signal " + std::to_string(signo), EINVAL);
    }
    subscribers[signo].store(&queue);
    struct sigaction action {};
    action.sa_handler = Deliver;
    // No SA_RESTART: a call restarted in the kernel would keep a runtime
    // that defers handlers to the call's end (ThreadSanitizer's) from ever
    // running ours while the receiving thread waits.
    action.sa_flags = 0;
    sigfillset(&action.sa_mask);
    if (::sigaction(signo, &action, nullptr) != 0) {
      const int code = errno;
      return Error::New("sigaction: " + ErrnoText(code), code);
    }
    sigaddset(&subscribed, signo);
  }
  // A blocked mask survives execve: a launcher that left these blocked
  // would have them pile up pending, handled by no one.
  if (const int code = ::pthread_sigmask(SIG_UNBLOCK, &subscribed, nullptr); code != 0) {
    return Error::New("pthread_sigmask: " + ErrnoText(code), code);
  }
  return Error();
}

void BlockSignals(std::initializer_list<int> signals) noexcept {
  sigset_t set;
  sigemptyset(&set);
  for (const int signo : signals) {
    sigaddset(&set, signo);
  }
  static_cast<void>(::pthread_sigmask(SIG_BLOCK, &set, nullptr));  // fails only for a bad `how`
}

}  // namespace connserver

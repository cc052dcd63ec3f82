#include "platform/process/task.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

namespace connserver {
namespace {

struct TaskStart {
  std::string name;
  std::function<void()> body;
};

void* RunTask(void* arg) {
  const std::unique_ptr<TaskStart> start(static_cast<TaskStart*>(arg));
  // The name only shows in ps and top; a task without it runs the same.
  static_cast<void>(::pthread_setname_np(::pthread_self(), start->name.c_str()));
  start->body();
  return nullptr;
}

}  // namespace

Error StartThread(void* (*run)(void*), void* arg, const sigset_t& blocked, std::size_t stackSize) {
  pthread_attr_t attr;
  // Neither fails on Linux with these arguments.
  static_cast<void>(::pthread_attr_init(&attr));
  static_cast<void>(::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED));
  int code = 0;
  const char* failed = "pthread_attr_setstacksize";
  if (stackSize != 0) {
    // Never below the platform's least (16 KiB on x86-64, 128 KiB on
    // arm64), where the call would refuse it.
    const long least = ::sysconf(_SC_THREAD_STACK_MIN);
    code = ::pthread_attr_setstacksize(&attr, std::max(stackSize, static_cast<std::size_t>(least > 0 ? least : 0)));
  }
  if (code == 0) {
    // The new thread inherits this thread's mask, so `blocked` is added to
    // it for the creation only (pthread_sigmask fails only for a bad `how`).
    sigset_t previous;
    static_cast<void>(::pthread_sigmask(SIG_BLOCK, &blocked, &previous));
    pthread_t thread{};
    code = ::pthread_create(&thread, &attr, run, arg);
    failed = "pthread_create";
    static_cast<void>(::pthread_sigmask(SIG_SETMASK, &previous, nullptr));
  }
  static_cast<void>(::pthread_attr_destroy(&attr));
  return code == 0 ? Error() : Error::New(std::string(failed) + ": " + ErrnoText(code), code);
}

Error StartTask(std::string_view name, std::initializer_list<int> blocked, std::function<void()> body) {
  sigset_t blockedSet;
  sigemptyset(&blockedSet);
  for (const int signo : blocked) {
    if (sigaddset(&blockedSet, signo) != 0) {
      return Error::New("invalid signal " + std::to_string(signo), EINVAL);
    }
  }
  auto start = std::make_unique<TaskStart>(TaskStart{std::string(name.substr(0, 15)), std::move(body)});
  if (Error err = StartThread(RunTask, start.get(), blockedSet)) {
    return err;
  }
  // RunTask owns it now; the analyzer does not follow it into pthread_create.
  static_cast<void>(start.release());
  return Error();  // NOLINT(clang-analyzer-cplusplus.NewDeleteLeaks)
}

}  // namespace connserver

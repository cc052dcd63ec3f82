#include "platform/process/task.hpp"

#include <pthread.h>
#include <signal.h>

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

Error StartTask(std::string_view name, std::initializer_list<int> blocked, std::function<void()> body) {
  sigset_t blockedSet;
  sigemptyset(&blockedSet);
  for (const int signo : blocked) {
    if (sigaddset(&blockedSet, signo) != 0) {
      return Error::New("start task " + std::string(name) + ": invalid signal " + std::to_string(signo), EINVAL);
    }
  }
  auto start = std::make_unique<TaskStart>(TaskStart{std::string(name.substr(0, 15)), std::move(body)});
  pthread_attr_t attr;
  if (const int code = ::pthread_attr_init(&attr); code != 0) {
    return Error::FromErrno("start task " + std::string(name), "pthread_attr_init", code);
  }
  int code = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  const char* failed = "pthread_attr_setdetachstate";
  if (code == 0) {
    // A new thread inherits its creator's mask, so `blocked` is added to
    // this thread's for the moment of the creation and the mask found is
    // put back, whatever the creation did.
    sigset_t previous;
    code = ::pthread_sigmask(SIG_BLOCK, &blockedSet, &previous);
    failed = "pthread_sigmask";
    if (code == 0) {
      pthread_t thread{};
      code = ::pthread_create(&thread, &attr, RunTask, start.get());
      failed = "pthread_create";
      // Only an invalid `how` fails.
      static_cast<void>(::pthread_sigmask(SIG_SETMASK, &previous, nullptr));
    }
  }
  // Only an attribute object that was never initialised fails to go.
  static_cast<void>(::pthread_attr_destroy(&attr));
  if (code != 0) {
    return Error::FromErrno("start task " + std::string(name), failed, code);
  }
  static_cast<void>(start.release());  // RunTask owns it now
  return Error();
}

}  // namespace connserver

#pragma once

#include <signal.h>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string_view>

#include "platform/base/error.hpp"

namespace connserver {

// Runs `body` on a new detached thread named `name` (ps and top show 15
// characters). Nothing waits for it: a task still running at exit is
// abandoned, so what it uses must outlive it. It starts with the caller's
// signal mask plus `blocked`, so that signals subscribed on one thread
// (SubscribeSignals) come to that thread; the caller's mask is left as it
// was. A number that is no signal is refused ("invalid signal <n>"); a
// thread that cannot start gives "<call>: <cause>": the caller says what
// it was starting.
Error StartTask(std::string_view name, std::initializer_list<int> blocked, std::function<void()> body);

// Runs `run(arg)` on a new detached thread with the caller's signal mask
// plus `blocked` (the caller's is left as it was) and a stack of
// `stackSize` bytes (at least the platform's least), or the default for
// 0. Errors read "<call>: <cause>".
Error StartThread(void* (*run)(void*), void* arg, const sigset_t& blocked, std::size_t stackSize = 0);

}  // namespace connserver

#pragma once

#include <functional>
#include <initializer_list>
#include <string_view>

#include "platform/base/error.hpp"

namespace connserver {

// Runs `body` on a new detached thread named `name` (at most 15 characters
// show in ps and top). Nothing waits for it: a task still running when the
// process exits is abandoned, so whatever it uses must outlive it.
//
// The task starts with its caller's signal mask plus `blocked`: whoever
// subscribes a thread of its own to signals (SubscribeSignals) keeps them
// blocked in its tasks, so that they come to that thread, and a task that
// took one would only have its own wait interrupted. The caller's own mask
// is left exactly as it was. A number that is no signal is refused.
Error StartTask(std::string_view name, std::initializer_list<int> blocked, std::function<void()> body);

}  // namespace connserver

#pragma once

#include <functional>
#include <string_view>

#include "platform/error.hpp"

namespace connserver {

// Runs `body` on a new detached thread named `name` (at most 15 characters
// show in ps and top). Nothing waits for it: a task still running when the
// process exits is abandoned, so whatever it uses must outlive it.
//
// A task runs with SIGINT and SIGTERM blocked. Those are the shutdown
// signals, meant for the entry's thread that subscribes to them (Notify);
// a task that took one would only have its own wait interrupted.
Error StartTask(std::string_view name, std::function<void()> body);

}  // namespace connserver

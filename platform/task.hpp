#pragma once

#include <functional>
#include <string_view>

#include "platform/error.hpp"

namespace connserver {

// Runs `body` on a new detached thread named `name` (at most 15 characters
// show in ps and top). Nothing waits for it: a task still running when the
// process exits is abandoned, so whatever it uses must outlive it.
Error StartTask(std::string_view name, std::function<void()> body);

}  // namespace connserver

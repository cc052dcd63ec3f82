#pragma once

namespace connserver::testing {

// Moves this process into a network namespace of its own with the loopback
// interface up, so that tests can bind port 3000 without meeting another
// test or a real server. Must be called before any thread is started (the
// namespace is per thread, inherited by threads and children created
// afterwards). Returns false when the kernel refuses.
bool EnterPrivateNetwork();

// Whether EnterPrivateNetwork succeeded in this process.
bool InPrivateNetwork();

}  // namespace connserver::testing

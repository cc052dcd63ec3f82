#pragma once

namespace connserver::testing {

// Shuts down, from outside, the socket of this process that listens on
// port 3000, as a kernel fault would: the server's accept then fails while
// it still runs. Returns false when no such socket is found.
bool BreakListeningSocket();

}  // namespace connserver::testing

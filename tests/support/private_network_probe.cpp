// Run when the build is configured: exits 0 where a test process can have
// a private network namespace (EnterPrivateNetwork), so that ctest may run
// the tests that bind port 3000 side by side; else prints why and exits 1.

#include <cstdio>

#include "tests/support/private_network.hpp"

int main() {
  if (connserver::testing::EnterPrivateNetwork()) {
    return 0;
  }
  std::printf("%s\n", connserver::testing::NoPrivateNetworkReason().c_str());
  return 1;
}

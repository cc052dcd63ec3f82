// Test entry for suites that bind port 3000: each test process gets a
// private loopback first, so ctest can run them side by side.

#include <gtest/gtest.h>

#include <cstdio>

#include "tests/support/private_network.hpp"

int main(int argc, char** argv) {
  if (!connserver::testing::EnterPrivateNetwork()) {
    std::fprintf(stderr, "note: no private network namespace; using the host's loopback\n");
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

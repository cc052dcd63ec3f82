// Test entry for suites that bind port 3000: each test process gets a
// private loopback first, so ctest can run them side by side, whoever runs
// them. Where no namespace can be had, the tests use the loopback of the
// network namespace they started in (ctest then runs them one at a time),
// and are all skipped when something there already holds port 3000. They
// are all skipped, too, if setting up a namespace left this process in one
// whose loopback is down: nothing there could connect.
//
// A run in which every test was skipped so ends with status 77, which
// ctest reports as skipped (the tests' SKIP_RETURN_CODE): gtest itself
// counts tests skipped by its environment as passed.
//
// --server=PATH runs the suite against another build of the server
// (tests/CMakeLists.txt's WAYS).
//
// Nothing here writes to standard error: death tests match what their
// child writes there, and the child runs this entry too.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/support/private_network.hpp"
#include "tests/support/server_process.hpp"

namespace {

constexpr int kAllSkipped = 77;

class SkipEverything : public ::testing::Environment {
 public:
  explicit SkipEverything(std::string reason) : reason_(std::move(reason)) {}
  void SetUp() override { GTEST_SKIP() << reason_; }

 private:
  std::string reason_;
};

}  // namespace

int main(int argc, char** argv) {
  const bool isolated = connserver::testing::EnterPrivateNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--server=")) {
      connserver::testing::UseServerBinary(arg.substr(9));
    }
  }
  bool skipAll = false;
  const std::string why = connserver::testing::NoPrivateNetworkReason();
  if (connserver::testing::StrandedWithoutLoopback()) {
    skipAll = true;
    ::testing::AddGlobalTestEnvironment(new SkipEverything("this test process was " + why));
  } else if (!isolated) {
    if (connserver::testing::Port3000Taken()) {
      skipAll = true;
      ::testing::AddGlobalTestEnvironment(
          new SkipEverything("port 3000 is taken on this machine, and there is no private network namespace to "
                             "test in (" + why + ")"));
    } else if (::testing::GTEST_FLAG(internal_run_death_test).empty()) {
      std::printf("note: no private network namespace (%s); using this machine's own loopback\n", why.c_str());
    }
  }
  const int status = RUN_ALL_TESTS();
  return skipAll && status == 0 && !::testing::GTEST_FLAG(list_tests) ? kAllSkipped : status;
}

// The end-to-end tests beside another server on 127.0.0.1:8080, such as a running
// `make run`: a test program takes its own network and runs as usual; one that cannot
// fails at once and names the port instead of waiting for it.
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/child.hpp"
#include "support/loopback.hpp"
#include "support/private_network.hpp"

namespace tally::testing {
namespace {

using namespace std::chrono_literals;

// One tallyd test, run as its own program, as ctest runs it.
ChildOptions one_tallyd_test(const std::string& dir) {
  ChildOptions options;
  options.program = TALLYD_TEST_PATH;
  options.args = {"--gtest_filter=Tallyd.ReleaseAndTestModesPrintOnlyRequestLines"};
  options.working_dir = dir;
  return options;
}

// Our own network, so that the port we hold is nobody else's.
class BesideAnotherServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!private_network_failure().empty()) {
      GTEST_SKIP() << "needs a network of its own: " << private_network_failure();
    }
    ASSERT_TRUE(held_.ok());
  }
  PortHolder held_;
  TempDir dir_;
};

TEST_F(BesideAnotherServer, TestProgramTakesANetworkOfItsOwnAndRuns) {
  Child test(one_tallyd_test(dir_.path()));
  const auto status = test.wait_exit(20s);  // waiting for the port used to take a minute
  const std::string out = test.stdout_text();
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("\n[  PASSED  ] 1 test.\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("[  SKIPPED ]"), std::string::npos) << out;
}

TEST_F(BesideAnotherServer, WithoutANetworkOfItsOwnTheTestFailsAtOnceNamingThePort) {
  ChildOptions options = one_tallyd_test(dir_.path());
  options.env["TALLY_E2E_SHARED_NETWORK"] = "1";
  Child test(options);
  const auto status = test.wait_exit(10s);
  const std::string out = test.stdout_text();
  ASSERT_EQ(status, 1) << out;
  EXPECT_NE(out.find("127.0.0.1:8080 is in use by another program, and this test cannot have a "
                     "network of its own (TALLY_E2E_SHARED_NETWORK is set). Stop the program "
                     "that listens on port 8080"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[  FAILED  ] Tallyd.ReleaseAndTestModesPrintOnlyRequestLines"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace tally::testing

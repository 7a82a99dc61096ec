/*
 * Checks the text printed while the server starts: warnings, route lines, the listening notice and
 * the report of a failed listen. Route lines are compared directly as returned strings; the rest
 * is captured from the descriptors. The same printing function runs in each mode, showing that
 * debug mode prints everything in order and the other two print nothing. A failed listen is
 * reported in all three modes, on standard error.
 */
#include "log/startup.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "log/mode.hpp"

#include "support/capture_fd.hpp"
#include "support/expected_output.hpp"

namespace console = tally::log;

namespace {

using tally::testing::capture_fd;

void print_all_startup_lines() {
  console::print_startup_warnings();
  console::debug(console::route_line("POST", "/login", "tally::api::login", 3));
  console::print_listening("localhost:8080");
}

class StartupLines : public ::testing::Test {
 protected:
  // The mode outlives a test, so it is put back for whichever test runs next.
  void TearDown() override { console::set_mode(console::Mode::debug); }
};

}  // namespace

TEST(RouteLine, PaddingAndOverlongFields) {
  struct Case {
    const char* method;
    const char* path;
    const char* want;
  };
  // The method is padded to 6 columns and the path to 25, each followed by one blank; longer
  // values are kept whole. Width is counted in characters: the last path has 4 characters in 6
  // bytes and gets 21 blanks of padding.
  const Case cases[] = {
      {"POST", "/login", "POST   /login                    --> tally::api::login (3 handlers)"},
      {"GET", "/getHistory", "GET    /getHistory               --> tally::api::login (3 handlers)"},
      {"OPTIONS", "/a-path-longer-than-twenty-five",
       "OPTIONS /a-path-longer-than-twenty-five --> tally::api::login (3 handlers)"},
      {"GET", "/\xc3\xa9t\xc3\xa9",
       "GET    /\xc3\xa9t\xc3\xa9                      --> tally::api::login (3 handlers)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(console::route_line(c.method, c.path, "tally::api::login", 3), c.want);
  }
}

TEST_F(StartupLines, DebugModePrintsWarningsRouteAndListeningInOrder) {
  console::set_mode(console::Mode::debug);
  EXPECT_EQ(
      capture_fd(STDOUT_FILENO, print_all_startup_lines),
      "[TALLY-debug] [WARNING] Creating a front with the request log and fault recovery "
      "stages already attached.\n"
      "\n" +
          std::string(tally::testing::debug_mode_warning) +
          "[TALLY-debug] POST   /login                    --> tally::api::login (3 handlers)\n"
          "[TALLY-debug] Listening and serving HTTP on localhost:8080\n");
}

TEST_F(StartupLines, ReleaseAndTestModePrintNothing) {
  for (auto m : {console::Mode::release, console::Mode::test}) {
    console::set_mode(m);
    EXPECT_EQ(capture_fd(STDOUT_FILENO, print_all_startup_lines), "");
  }
}

TEST_F(StartupLines, ListenFailureGoesToStandardErrorInEveryMode) {
  const char* error = "listen tcp 127.0.0.1:8080: bind: address already in use";
  const struct {
    console::Mode mode;
    const char* tag;
  } cases[] = {{console::Mode::debug, "[TALLY-debug] [ERROR] "},
               {console::Mode::release, "[TALLY] [ERROR] "},
               {console::Mode::test, "[TALLY] [ERROR] "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    console::set_mode(c.mode);
    std::string out;
    // The captures are nested so that a single call shows both streams: the inner one takes
    // standard output, the outer one standard error.
    const std::string err = capture_fd(STDERR_FILENO, [&] {
      out = capture_fd(STDOUT_FILENO, [&] { console::print_listen_failure(error); });
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, std::string(c.tag) + error + "\n");
  }
}

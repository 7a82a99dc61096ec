/*
 * Checks how durations are spelled, when debug lines reach standard output, how TALLY_MODE selects
 * the mode, and the stamp on server lines. The mode is state shared by the whole process, so tests
 * that change it run in a fixture that puts debug back afterwards. Output is checked by running a
 * callable under capture_fd and comparing the text it returns. The refusal of an unknown mode ends
 * the process, so it is checked in a death test.
 */
#include "log/mode.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>

#include "support/capture_fd.hpp"

namespace console = tally::log;
using namespace std::chrono_literals;

namespace {

using tally::testing::capture_fd;

class ModeRestore : public ::testing::Test {
 protected:
  // Runs after a failed assertion too, so a test that stops early cannot leave release or test
  // mode to the next one.
  void TearDown() override { console::set_mode(console::Mode::debug); }
};

}  // namespace

TEST(FormatDuration, TableOfForms) {
  struct Case {
    std::chrono::nanoseconds in;
    const char* want;
  };
  // The unit is the largest that leaves a nonzero whole part, and trailing zeros go: 12500ns is
  // 12.5 of a microsecond, 2500ms is "2.5s". From a minute up, the smaller units stay even when
  // zero, as in "1h0m0s".
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {850ns, "850ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {12500ns, "12.5\u00b5s"},
      {812345ns, "812.345\u00b5s"},
      {999999ns, "999.999\u00b5s"},
      {1ms, "1ms"},
      {1500us, "1.5ms"},
      {1234567ns, "1.234567ms"},
      {1234567us, "1.234567s"},
      {999999999ns, "999.999999ms"},  // digits are cut, never rounded up to 1s
      {1s, "1s"},
      {2500ms, "2.5s"},
      {1s + 1ns, "1.000000001s"},
      {59s + 999999999ns, "59.999999999s"},
      {60s, "1m0s"},
      {61s, "1m1s"},
      {61500ms, "1m1.5s"},
      {3600s, "1h0m0s"},
      {2h + 3s, "2h0m3s"},
      {25h + 61s, "25h1m1s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(console::format_duration(c.in), c.want);
  }
}

TEST_F(ModeRestore, DebugLineCarriesTagAndExactlyOneLineFeed) {
  console::set_mode(console::Mode::debug);
  const std::string out = capture_fd(STDOUT_FILENO, [] {
    console::debug("redirecting request 301: /a --> /a/");
    console::debug("already ended\n");
  });
  EXPECT_EQ(out,
            "[TALLY-debug] redirecting request 301: /a --> /a/\n"
            "[TALLY-debug] already ended\n");
}

TEST_F(ModeRestore, DebugLineSilentOutsideDebugMode) {
  for (auto m : {console::Mode::release, console::Mode::test}) {
    console::set_mode(m);
    EXPECT_FALSE(console::debug_enabled());
    EXPECT_EQ(capture_fd(STDOUT_FILENO, [] { console::debug("hidden"); }), "");
  }
}

TEST_F(ModeRestore, InitModeAcceptsTheThreeNamesAndEmpty) {
  struct Case {
    const char* value;  // nullptr: unset
    console::Mode want;
  };
  const Case cases[] = {{nullptr, console::Mode::debug},
                        {"", console::Mode::debug},
                        {"debug", console::Mode::debug},
                        {"release", console::Mode::release},
                        {"test", console::Mode::test}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // Start from a mode other than the wanted one; otherwise an init_mode that did nothing would
    // pass.
    console::set_mode(c.want == console::Mode::debug ? console::Mode::test : console::Mode::debug);
    if (c.value) {
      ::setenv("TALLY_MODE", c.value, 1);
    } else {
      ::unsetenv("TALLY_MODE");
    }
    console::init_mode();
    EXPECT_EQ(console::mode(), c.want);
  }
  ::unsetenv("TALLY_MODE");
}

TEST(InitModeDeathTest, UnknownValueExitsWithStatusTwo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* value : {"Release", " debug", "debug "}) {
    SCOPED_TRACE(value);
    ::setenv("TALLY_MODE", value, 1);
    // EXPECT_EXIT runs the call in a child process and matches its standard error as a regular
    // expression, hence the escaped parentheses.
    EXPECT_EXIT(console::init_mode(), ::testing::ExitedWithCode(2),
                "^tally mode unknown: " + std::string(value) +
                    " \\(available mode: debug release test\\)\n$");
  }
  ::unsetenv("TALLY_MODE");
}

TEST(ServerLine, StampThenTextThenLineFeed) {
  const std::string out = capture_fd(
      STDERR_FILENO, [] { console::server_line("http: Accept error: boom; retrying in 5ms"); });
  EXPECT_TRUE(std::regex_match(out, std::regex("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} "
                                               "http: Accept error: boom; retrying in 5ms\n")))
      << out;
}

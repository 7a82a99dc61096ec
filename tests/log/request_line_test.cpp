/*
 * Pins down the request log line byte by byte, along with its parts: status and method colours,
 * quoting of the path, and the choice whether to colour at all. Most line tests start from one
 * example entry, change a few fields and compare the formatted text with a literal. The colour
 * decision depends on standard output and TERM, which belong to the whole process. That test
 * therefore swaps both in and puts them back before it ends.
 */
#include "log/request_line.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include "support/utc.hpp"  // every expected line below is written in UTC

namespace console = tally::log;
using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

// 2024-05-06 07:08:09 as a count from the epoch in UTC; the expected stamps match only if local
// time is UTC as well.
const system_clock::time_point example_time = sys_days{2024y / 5 / 6} + 7h + 8min + 9s;

console::LogEntry example_entry() {
  console::LogEntry e;
  e.when = example_time + 250ms;  // the fraction of the second is never printed
  e.latency = 812345ns;
  e.status = 200;
  e.client = "127.0.0.1";
  e.method = "GET";
  e.path = "/getTasks";
  return e;
}

// Formats into a buffer that already holds "kept|", so the expected texts also show what happened
// to earlier content.
std::string line_of(const console::LogEntry& e, bool colour) {
  std::string out = "kept|";  // the line is appended, never replaces the buffer
  console::format_log_line(e, colour, out);
  return out;
}

}  // namespace

TEST(LogLine, ExampleWithoutColour) {
  EXPECT_EQ(line_of(example_entry(), false),
            "kept|[TALLY] 2024/05/06 - 07:08:09 | 200 |     812.345\u00b5s |       127.0.0.1 |"
            " GET      \"/getTasks\"\n");
}

TEST(LogLine, ExampleWithColour) {
  EXPECT_EQ(line_of(example_entry(), true),
            "kept|[TALLY] 2024/05/06 - 07:08:09 |\x1b[97;42m 200 \x1b[0m|     812.345\u00b5s |"
            "       127.0.0.1 |\x1b[97;44m GET     \x1b[0m \"/getTasks\"\n");
}

TEST(LogLine, FieldVariants) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*change)(console::LogEntry&);
    const char* want;
  };
  const Case cases[] = {
      {"empty client is fifteen blanks", [](console::LogEntry& e) { e.client = ""; },
       "[TALLY] 2024/05/06 - 07:08:09 | 200 |     812.345\u00b5s |                 |"
       " GET      \"/getTasks\"\n"},
      {"long client and method are not cut",
       [](console::LogEntry& e) {
         e.client = "2001:db8:85a3::8a2e:370:7334";
         e.method = "PROPFIND";
       },
       "[TALLY] 2024/05/06 - 07:08:09 | 200 |     812.345\u00b5s | 2001:db8:85a3::8a2e:370:7334 |"
       " PROPFIND  \"/getTasks\"\n"},
      {"quote and line feed stay inside one line",
       [](console::LogEntry& e) { e.path = "/a\"b\nc\\"; },
       "[TALLY] 2024/05/06 - 07:08:09 | 200 |     812.345\u00b5s |       127.0.0.1 |"
       " GET      \"/a\\\"b\\nc\\\\\"\n"},
      {"raw query joins the path", [](console::LogEntry& e) { e.query = "x=1&y=%41"; },
       "[TALLY] 2024/05/06 - 07:08:09 | 200 |     812.345\u00b5s |       127.0.0.1 |"
       " GET      \"/getTasks?x=1&y=%41\"\n"},
      {"error tail numbered from 01",
       [](console::LogEntry& e) {
         e.status = 500;
         e.errors = {"write: broken pipe", "second"};
       },
       "[TALLY] 2024/05/06 - 07:08:09 | 500 |     812.345\u00b5s |       127.0.0.1 |"
       " GET      \"/getTasks\"\nError #01: write: broken pipe\nError #02: second\n"},
      {"61.5 s is cut to whole seconds", [](console::LogEntry& e) { e.latency = 61500ms; },
       "[TALLY] 2024/05/06 - 07:08:09 | 200 |          1m1s |       127.0.0.1 |"
       " GET      \"/getTasks\"\n"},
      {"exactly 60 s, a 404 and POST",
       [](console::LogEntry& e) {
         e.latency = 60s;
         e.status = 404;
         e.method = "POST";
       },
       "[TALLY] 2024/05/06 - 07:08:09 | 404 |          1m0s |       127.0.0.1 |"
       " POST     \"/getTasks\"\n"},
      {"59.5 s keeps its fraction", [](console::LogEntry& e) { e.latency = 59500ms; },
       "[TALLY] 2024/05/06 - 07:08:09 | 200 |         59.5s |       127.0.0.1 |"
       " GET      \"/getTasks\"\n"},
      {"latency longer than its field", [](console::LogEntry& e) { e.latency = 1234567891ns; },
       "[TALLY] 2024/05/06 - 07:08:09 | 200 |  1.234567891s |       127.0.0.1 |"
       " GET      \"/getTasks\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh entry for each case, so one case's changes do not carry over into the next.
    console::LogEntry e = example_entry();
    c.change(e);
    std::string out;
    console::format_log_line(e, false, out);
    EXPECT_EQ(out, c.want);
  }
}

TEST(LogLine, ColourTable) {
  struct StatusCase {
    int status;
    const char* want;
  };
  // Both ends of each hundred are tried, to catch a boundary that is off by one. Values outside
  // 200 to 499, including 0, share the colour of 500.
  for (const auto& c : std::initializer_list<StatusCase>{{100, "\x1b[97;41m"},
                                                         {199, "\x1b[97;41m"},
                                                         {200, "\x1b[97;42m"},
                                                         {299, "\x1b[97;42m"},
                                                         {300, "\x1b[90;47m"},
                                                         {399, "\x1b[90;47m"},
                                                         {400, "\x1b[90;43m"},
                                                         {499, "\x1b[90;43m"},
                                                         {500, "\x1b[97;41m"},
                                                         {0, "\x1b[97;41m"}}) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(console::status_colour(c.status), c.want);
  }
  struct MethodCase {
    const char* method;
    const char* want;
  };
  // Matching is case-sensitive: "get" is treated like the unknown "BREW" and yields the bare reset
  // sequence.
  for (const auto& c : std::initializer_list<MethodCase>{{"GET", "\x1b[97;44m"},
                                                         {"POST", "\x1b[97;46m"},
                                                         {"PUT", "\x1b[90;43m"},
                                                         {"DELETE", "\x1b[97;41m"},
                                                         {"PATCH", "\x1b[97;42m"},
                                                         {"HEAD", "\x1b[97;45m"},
                                                         {"OPTIONS", "\x1b[90;47m"},
                                                         {"get", "\x1b[0m"},
                                                         {"BREW", "\x1b[0m"}}) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(console::method_colour(c.method), c.want);
  }
}

TEST(LogLine, UnknownMethodColourIsTheResetItself) {
  console::LogEntry e = example_entry();
  e.method = "BREW";
  e.status = 302;
  // The method field keeps its shape with an unknown method: a reset stands where the colour would
  // be, and the usual reset still follows the padding.
  EXPECT_EQ(line_of(e, true),
            "kept|[TALLY] 2024/05/06 - 07:08:09 |\x1b[90;47m 302 \x1b[0m|     812.345\u00b5s |"
            "       127.0.0.1 |\x1b[0m BREW    \x1b[0m \"/getTasks\"\n");
}

TEST(QuoteText, EscapeTable) {
  struct Case {
    // A std::string rather than a pointer, because one input begins with a NUL byte and needs its
    // explicit length of 4.
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain /path ~", "\"plain /path ~\""},
      {"\\\"", "\"\\\\\\\"\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\0\x01\x1b\x1f", 4), "\"\\x00\\x01\\x1b\\x1f\""},
      {"\x7f", "\"\\x7f\""},
      {"\xff\xc3", "\"\\xff\\xc3\""},                    // stray bytes, a cut-off sequence
      {"\xc0\xaf", "\"\\xc0\\xaf\""},                    // overlong form of "/"
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},           // an encoded surrogate
      {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},  // above U+10FFFF
      {"\xc2\x85", "\"\\u0085\""},                       // C1 control
      {"\xc2\xa0", "\"\\u00a0\""},                       // no-break space
      {"\xc2\xad", "\"\\u00ad\""},                       // soft hyphen
      {"\xe2\x80\x8b", "\"\\u200b\""},                   // zero-width space
      {"\xe2\x80\xa8", "\"\\u2028\""},                   // line separator
      {"\xef\xbb\xbf", "\"\\ufeff\""},                   // byte-order mark
      {"\xee\x80\x80", "\"\\ue000\""},                   // private use
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},           // language tag
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},      // emoji, printable
      {"Gr\xc3\xbc\xc3\x9f \xe6\x97\xa5\xe6\x9c\xac \xd0\x96",
       "\"Gr\xc3\xbc\xc3\x9f \xe6\x97\xa5\xe6\x9c\xac \xd0\x96\""},
      {"e\xcc\x81", "\"e\xcc\x81\""},                // combining mark
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // a real U+FFFD is printable
      {"\xc2\xb5\xc2\xa9", "\"\xc2\xb5\xc2\xa9\""},  // micro sign, copyright sign
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(console::quote_text(c.in), c.want);
  }
}

namespace {

// Points standard output at a fresh pseudo-terminal (or a pipe) for one check.
class StdoutSwap {
 public:
  // The initialiser runs before the body, so the real standard output is duplicated before dup2
  // replaces it. The caller keeps ownership of fd.
  explicit StdoutSwap(int fd) : saved_(::dup(STDOUT_FILENO)) { ::dup2(fd, STDOUT_FILENO); }
  ~StdoutSwap() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  // A copy would restore and close the same saved descriptor a second time.
  StdoutSwap(const StdoutSwap&) = delete;
  StdoutSwap& operator=(const StdoutSwap&) = delete;

 private:
  int saved_;
};

// Changes TERM for the whole process, with null meaning unset; the calling test has to restore it.
bool colour_with_term(const char* term) {
  if (term) {
    ::setenv("TERM", term, 1);
  } else {
    ::unsetenv("TERM");
  }
  return console::decide_colour();
}

}  // namespace

TEST(DecideColour, TerminalAndTermVariable) {
  const char* old_term = std::getenv("TERM");
  // Copied at once, because later setenv calls may invalidate the pointer getenv returned. After
  // this, old_term serves only to tell an unset TERM from an empty one.
  const std::string saved_term = old_term ? old_term : "";
  // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test process.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  // The other side can be opened only after grantpt and unlockpt have succeeded, so their order
  // before the open below matters.
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    GTEST_SKIP() << "no pseudo-terminal available";
  }
  const int tty = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(tty, 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  {
    // On a terminal, only "dumb" among these values turns colour off; an unset or empty TERM
    // leaves it on.
    StdoutSwap swap(tty);
    EXPECT_TRUE(colour_with_term(nullptr));
    EXPECT_TRUE(colour_with_term("xterm-256color"));
    EXPECT_TRUE(colour_with_term(""));
    EXPECT_FALSE(colour_with_term("dumb"));
  }
  {
    // A pipe is not a terminal, so even a capable TERM gives no colour.
    StdoutSwap swap(pipe_fds[1]);
    EXPECT_FALSE(colour_with_term(nullptr));
    EXPECT_FALSE(colour_with_term("xterm"));
  }
  // Both swaps have gone out of scope by now, so standard output no longer refers to the terminal
  // or the pipe.
  for (int fd : {tty, master, pipe_fds[0], pipe_fds[1]}) ::close(fd);
  if (old_term) {
    ::setenv("TERM", saved_term.c_str(), 1);
  } else {
    ::unsetenv("TERM");
  }
}

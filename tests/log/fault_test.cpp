/*
 * Checks the text made from a Failure: the listing of its stack, the short function names in it
 * and the whole fault report for each mode. The raise functions throw from known places, caught
 * hands back the Failure with its recorded stack, and stack_listing turns that into lines compared
 * with this file's own path, line numbers and source text. Moving or rewording the lines that
 * throw therefore changes what the tests see.
 */
#include "log/fault.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/utc.hpp"  // the report's time stamps are written in UTC

namespace console = tally::log;
using namespace std::chrono;
using namespace std::chrono_literals;

// Defined at the end of this file, under #line directives that move their source lines.
void raise_store_failure();
void raise_past_end_of_file();
void raise_in_missing_file();
// Set as __LINE__ + 2, so the throw must stay exactly two lines below the constant's definition.
// The extern gives the constant external linkage, which a const at namespace scope would otherwise
// lack.
extern const int raise_store_failure_line;

namespace {

const system_clock::time_point report_time = sys_days{2024y / 5 / 6} + 7h + 8min + 9s;

tally::Failure caught(void (*raise)()) {
  try {
    // The first listing test expects this line's text, shown as caught: raise(); so its wording is
    // part of the expected output.
    raise();
  } catch (const tally::Failure& f) {
    return f;
  }
  return tally::Failure("nothing was raised");
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Puts a backslash before each character special to a regex, so fault_test.cpp becomes
// fault_test\.cpp and a path matches only itself. In the replacement, $& stands for the matched
// character.
std::string escape_regex(const std::string& s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

}  // namespace

TEST(StackListing, StartsAtTheRaisingFunctionWithItsSourceLine) {
  const tally::Failure f = caught(raise_store_failure);
  const std::string listing = console::stack_listing(f.stack());
  const std::vector<std::string> lines = lines_of(listing);
  ASSERT_GE(lines.size(), 4u) << listing;
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(escape_regex(__FILE__) + ":" + std::to_string(raise_store_failure_line) +
                           R"( \(0x[0-9a-f]+\))")))
      << listing;
  EXPECT_EQ(lines[1], "\traise_store_failure: throw tally::Failure(\"no such table: tasks\");");
  // The caller comes next, then on out to the start of the thread.
  EXPECT_TRUE(lines[2].starts_with(std::string(__FILE__) + ":")) << listing;
  EXPECT_EQ(lines[3], "\tcaught: raise();");
}

TEST(StackListing, EveryFrameHasTheTwoLineLayout) {
  const tally::Failure f = caught(raise_store_failure);
  const std::vector<std::string> lines = lines_of(console::stack_listing(f.stack()));
  const std::regex frame(R"(([^\t].*):([0-9]+) \(0x[0-9a-f]+\))");
  const std::regex source(R"(\t[^ :]+: .*)");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, frame));
    const bool has_source_line = i + 1 < lines.size() && lines[i + 1].starts_with('\t');
    if (m[1] == "???") {
      EXPECT_EQ(m[2], "0");
      EXPECT_FALSE(has_source_line);
    } else if (m[1] == __FILE__) {
      ASSERT_TRUE(has_source_line);
    }
    if (has_source_line) {
      // Steps over the source line, which would otherwise be taken for the next frame and fail the
      // match.
      ++i;
      EXPECT_TRUE(std::regex_match(lines[i], source)) << lines[i];
    }
  }
}

TEST(StackListing, LinePastTheEndAndUnreadableFile) {
  const auto past = lines_of(console::stack_listing(caught(raise_past_end_of_file).stack()));
  ASSERT_GE(past.size(), 2u);
  EXPECT_TRUE(past[0].starts_with(std::string(__FILE__) + ":999991 (0x")) << past[0];
  EXPECT_EQ(past[1], "\traise_past_end_of_file: ???");

  const auto missing = lines_of(console::stack_listing(caught(raise_in_missing_file).stack()));
  ASSERT_GE(missing.size(), 2u);
  EXPECT_TRUE(missing[0].starts_with("/nonexistent/tally/gone.cpp:21 (0x")) << missing[0];
  EXPECT_TRUE(missing[1].starts_with(std::string(__FILE__) + ":"))
      << "no source line for the missing file";
}

TEST(ShortFunctionName, DropsQualifiersTemplateArgumentsAndParameters) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Parameters and template arguments may hold further brackets, so these have to be matched in
  // pairs, yet an operator's own signs belong to its name: operator><int> keeps the first > and
  // drops <int>.
  const Case cases[] = {
      {"", "???"},
      {"main", "main"},
      {"getTasks(tally::web::Context&)", "getTasks"},
      {"tally::api::getTasks(tally::web::Context&)", "getTasks"},
      {"tally::web::Router::dispatch(tally::web::Context&) const", "dispatch"},
      {"(anonymous namespace)::serve_connection(int)", "serve_connection"},
      {"void tally::store::bind<int>(sqlite3_stmt*, int)", "bind"},
      {"void tally::api::list_table<tally::api::task, tally::api::getTasks(tally::web::Context&)"
       "::<lambda(tally::store::Cursor&, tally::api::task&)> >(tally::web::Context&)",
       "list_table"},
      {"bool tally::Text::operator><int>(int)", "operator>"},
      {"tally::Text::operator>>(int)", "operator>>"},
      {"std::vector<int, std::allocator<int> >::push_back(int const&)", "push_back"},
      {"tally::web::Chain::operator()(tally::web::Context&) &&", "operator()"},
      {"tally::Text::operator<<(int)", "operator<<"},
      {"tally::f(void (*)(int))::{lambda(int)#1}::operator()(int) const", "operator()"},
      {"tally::api::login(tally::web::Context&) [clone .cold]", "login"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(console::short_function_name(c.in), c.want);
  }
}

TEST(FaultReport, FormPerMode) {
  const tally::Failure f = caught(raise_store_failure);
  // The request dump as the stages make it; the report only places it.
  const std::string dump = "POST /addTask?x=1 HTTP/1.1\r\nHost: localhost:8080\r\n\r\n";
  // The listing is taken from the same Failure because its addresses cannot be written down
  // beforehand; what is tested here is where the parts go.
  const std::string listing = console::stack_listing(f.stack());
  const std::string head = "\n\n\x1b[31m2024/05/06 07:08:09 ";
  const std::string heading = "[Recovery] 2024/05/06 - 07:08:09 failure recovered:\n";
  const std::string text = "no such table: tasks\n";
  struct Case {
    const char* name;
    console::Mode mode;
    std::string want;
  };
  const Case cases[] = {
      {"debug lists the request", console::Mode::debug,
       head + heading + dump + "\n" + text + listing + "\x1b[0m\n"},
      {"release leaves the request out", console::Mode::release,
       head + heading + text + listing + "\x1b[0m\n"},
      {"test as release", console::Mode::test, head + heading + text + listing + "\x1b[0m\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The extra 999 ms must not show: the stamp is cut to the second, 07:08:09, not rounded up to
    // 07:08:10.
    EXPECT_EQ(console::format_fault_report(f, dump, c.mode, report_time + 999ms), c.want);
  }
}

// Keep these last: the #line directives below change what every following line records.
// clang-format off
const int raise_store_failure_line = __LINE__ + 2;
[[gnu::noinline]] void raise_store_failure() {
  throw tally::Failure("no such table: tasks");
}

#line 999990
[[gnu::noinline]] void raise_past_end_of_file() {
  throw tally::Failure("far away");
}

#line 20 "/nonexistent/tally/gone.cpp"
[[gnu::noinline]] void raise_in_missing_file() {
  throw tally::Failure("nowhere");
}

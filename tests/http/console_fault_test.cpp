/*
 * Checks the console text written for a failed request: the request dump with its masking, the
 * stack listing, the shortened function names and the report that joins them. The raise_ functions
 * at the end throw from chosen source positions, caught() turns such a throw into a Failure, and
 * the listing tests read its stack. Line numbers and source text are expected values here, so
 * moving or rewording the raising code changes what the tests must expect.
 */
#include "http/console_fault.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace console = tally::http::console;
using tally::http::Request;
using namespace std::chrono;
using namespace std::chrono_literals;

// The console tests link only the console library, so the one Headers member they need
// is given here. Names are passed already canonical.
void tally::http::Headers::add(std::string_view name, std::string_view value) {
  fields_.push_back({std::string(name), std::string(value)});
}

// Defined at the end of this file, under #line directives that move their source lines.
void raise_store_failure();
// #line gives the signature of this function number 999990 and the throw after it 999991, which
// the listing test expects. The next function is numbered the same way from 20, so its throw is at
// 21. A line put between directive and throw would shift these.
void raise_past_end_of_file();
void raise_in_missing_file();
// The definition is __LINE__ + 2, so the throw has to stay exactly two lines below it. Without
// extern this const would need its initialiser here.
extern const int raise_store_failure_line;

namespace {

// Sets the process to UTC before the first test runs, so a report that writes local time shows
// 07:08:09 for report_time on any machine.
class UtcEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};
// Runs during static initialisation, ahead of the tests. Googletest takes ownership of the
// environment, so nothing here deletes it.
const auto* const utc_env = ::testing::AddGlobalTestEnvironment(new UtcEnvironment);

const system_clock::time_point report_time = sys_days{2024y / 5 / 6} + 7h + 8min + 9s;

// Returns a copy of the Failure that raise throws. If raise returns normally, the caller gets a
// Failure with a text of its own; an exception of another type passes through to googletest.
tally::Failure caught(void (*raise)()) {
  try {
    // This statement and the name caught are expected word for word as the second frame of the
    // listing.
    raise();
  } catch (const tally::Failure& f) {
    return f;
  }
  return tally::Failure("nothing was raised");
}

Request post_request() {
  Request r;
  r.method = "POST";
  r.target = "/addTask?x=1";
  r.host = "localhost:8080";
  r.transfer_codings = {"gzip", "chunked"};
  // The two Accept fields show that equal names keep their order of arrival when the dump sorts.
  // In X-Folded each CR and LF becomes a blank and the ends are trimmed, so "left" and "right" end
  // up two blanks apart.
  const std::pair<const char*, const char*> fields[] = {
      {"Host", "localhost:8080"},
      {"User-Agent", "probe/1"},
      {"Content-Type", "application/json"},
      {"Accept", "text/a"},
      {"Authorization", "Bearer secret"},
      {"X-Authorization", "Bearer third"},
      {"Authorization-Extra", "Bearer fourth"},
      {"Cookie", "session=1"},
      {"Accept", "text/b"},
      {"Transfer-Encoding", "gzip, chunked"},
      {"Trailer", "X-Checksum"},
      {"Proxy-Authorization", "Basic eDp5"},
      {"X-Folded", " left\r\nright \n"},
      {"Content-Length", "12"},
      {"Authorization", "Basic second"},
  };
  for (auto [name, value] : fields) r.headers.add(name, value);
  return r;
}

// The Host and Transfer-Encoding lines come first, then the other fields by name; Trailer is left
// out. post_request() sets no version, so HTTP/1.1 relies on the defaults of Request.
constexpr const char* post_dump =
    "POST /addTask?x=1 HTTP/1.1\r\n"
    "Host: localhost:8080\r\n"
    "Transfer-Encoding: gzip,chunked\r\n"
    "Accept: text/a\r\n"
    "Accept: text/b\r\n"
    "Authorization: *\r\n"
    "Authorization: *\r\n"
    "Authorization-Extra: *\r\n"
    "Content-Length: 12\r\n"
    "Content-Type: application/json\r\n"
    "Cookie: *\r\n"
    "Proxy-Authorization: *\r\n"
    "User-Agent: probe/1\r\n"
    "X-Authorization: *\r\n"
    "X-Folded: left  right\r\n"
    "\r\n";

// getline drops the "\n" and a final one adds no empty entry, so "a\nb\n" gives two lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Lets a file path stand literally in a pattern: "a.cpp" becomes "a\.cpp". In the replacement "$&"
// stands for the matched character.
std::string escape_regex(const std::string& s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

}  // namespace

TEST(RequestDump, SortsCleansAndMasks) {
  EXPECT_EQ(console::request_dump(post_request()), post_dump);
}

// The Host line comes from r.host and is left out when that is empty or the target is absolute,
// even though the absolute case also adds a Host field.
TEST(RequestDump, HostLineRules) {
  struct Case {
    const char* name;
    const char* target;
    bool absolute;
    const char* host;
    const char* want;
  };
  const Case cases[] = {
      {"origin form names its host", "/getTasks", false, "example.com",
       "GET /getTasks HTTP/1.0\r\nHost: example.com\r\nAccept: */*\r\n\r\n"},
      {"absolute form has no Host line", "http://example.com/getTasks", true, "example.com",
       "GET http://example.com/getTasks HTTP/1.0\r\nAccept: */*\r\n\r\n"},
      {"no host named", "/getTasks", false, "", "GET /getTasks HTTP/1.0\r\nAccept: */*\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.method = "GET";
    r.target = c.target;
    r.absolute_form = c.absolute;
    r.host = c.host;
    r.major = 1;
    r.minor = 0;
    if (*c.host) r.headers.add("Host", c.host);
    r.headers.add("Accept", "*/*");
    EXPECT_EQ(console::request_dump(r), c.want);
  }
}

// The dump used to mask only Authorization, Proxy-Authorization and Cookie, and printed
// every other credential in clear.
TEST(RequestDump, MasksEveryFieldNamedForACredential) {
  struct Case {
    const char* name;
    const char* value;
    const char* want;
  };
  // The last two rows are controls whose values must stay readable. X-Auth has an empty value and
  // still shows "*", so the dump does not tell an empty credential from a filled one.
  const Case cases[] = {
      {"X-Api-Key", "k-123", "X-Api-Key: *\r\n"},
      {"X-Auth-Token", "t-123", "X-Auth-Token: *\r\n"},
      {"X-Csrf-Token", "c-123", "X-Csrf-Token: *\r\n"},
      {"X-Forwarded-Authorization", "Bearer f", "X-Forwarded-Authorization: *\r\n"},
      {"Proxy-Authorization", "Basic eDp5", "Proxy-Authorization: *\r\n"},
      {"Cookie", "sid=1", "Cookie: *\r\n"},
      {"Authorization", "Bearer a", "Authorization: *\r\n"},
      {"Set-Cookie", "sid=2", "Set-Cookie: *\r\n"},
      {"X-Client-Secret", "s", "X-Client-Secret: *\r\n"},
      {"X-Session-Id", "s", "X-Session-Id: *\r\n"},
      {"X-Passphrase", "p", "X-Passphrase: *\r\n"},
      {"Sec-Websocket-Key", "dGhl", "Sec-Websocket-Key: *\r\n"},
      {"X-Oauth", "o", "X-Oauth: *\r\n"},
      {"X-Auth", "", "X-Auth: *\r\n"},
      {"X-Request-Id", "r-123", "X-Request-Id: r-123\r\n"},
      {"Keep-Alive", "timeout=5", "Keep-Alive: timeout=5\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.method = "GET";
    r.target = "/getTasks";
    r.headers.add(c.name, c.value);
    EXPECT_EQ(console::request_dump(r), std::string("GET /getTasks HTTP/1.1\r\n") + c.want + "\r\n");
  }
}

// Names are matched as an application reads them, with "%XX" escapes decoded once;
// parameters split at "&" and ";"; a parameter without "=" has no value to hide.
TEST(RequestDump, MasksQueryValuesNamedForACredential) {
  struct Case {
    const char* target;
    const char* want;
  };
  // "%2574oken" decodes once to "%74oken", which names no credential, so abc stays. "%zz" is no
  // escape and is kept, yet that name still contains "key". A name ends at its first "=", so
  // "token=a=b" hides all of "a=b".
  const Case cases[] = {
      {"/getTasks?token=abc&x=1", "/getTasks?token=*&x=1"},
      {"/getTasks?API_KEY=k1&b=2", "/getTasks?API_KEY=*&b=2"},
      {"/getTasks?x=1&password=hunter2&y=2", "/getTasks?x=1&password=*&y=2"},
      {"/getTasks?x=1&token", "/getTasks?x=1&token"},
      {"/getTasks?%74oken=abc", "/getTasks?%74oken=*"},
      {"/getTasks?my%5FSession=abc", "/getTasks?my%5FSession=*"},
      {"/getTasks?%2574oken=abc", "/getTasks?%2574oken=abc"},
      {"/getTasks?%zzkey=1", "/getTasks?%zzkey=*"},
      {"/getTasks?auth%=1", "/getTasks?auth%=*"},
      {"/getTasks?x=1;session=s", "/getTasks?x=1;session=*"},
      {"/getTasks?token=", "/getTasks?token=*"},
      {"/getTasks?token=a=b&c=d", "/getTasks?token=*&c=d"},
      {"/getTasks?a=1&&Secret=2&", "/getTasks?a=1&&Secret=*&"},
      {"/getTasks?x=token&=key", "/getTasks?x=token&=key"},
      {"/getTasks?", "/getTasks?"},
      {"/auth/token", "/auth/token"},
      {"http://h/getTasks?sessionid=9", "http://h/getTasks?sessionid=*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Request r;
    r.method = "GET";
    r.target = c.target;
    r.absolute_form = std::string_view(c.target).starts_with("http:");
    EXPECT_EQ(console::request_dump(r), std::string("GET ") + c.want + " HTTP/1.1\r\n\r\n");
  }
}

TEST(StackListing, StartsAtTheRaisingFunctionWithItsSourceLine) {
  const tally::Failure f = caught(raise_store_failure);
  const std::string listing = console::stack_listing(f.stack());
  const std::vector<std::string> lines = lines_of(listing);
  ASSERT_GE(lines.size(), 4u) << listing;
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(escape_regex(__FILE__) + ":" + std::to_string(raise_store_failure_line) +
                           R"( \(0x[0-9a-f]+\))")))
      << listing;
  // The source text is read at run time, so this source has to be found under its __FILE__ path.
  // Indentation is dropped from the line.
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

  // Here the path cannot be read, so the source line is left out and the next line is already the
  // position of the caller.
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
  const Case cases[] = {
      {"", "???"},
      {"main", "main"},
      {"getTasks(tally::http::Context&)", "getTasks"},
      {"tally::api::getTasks(tally::http::Context&)", "getTasks"},
      {"tally::http::Router::dispatch(tally::http::Context&) const", "dispatch"},
      {"(anonymous namespace)::serve_connection(int)", "serve_connection"},
      {"void tally::store::bind<int>(sqlite3_stmt*, int)", "bind"},
      {"void tally::api::list_table<tally::api::task, tally::api::getTasks(tally::http::Context&)"
       "::<lambda(tally::store::Cursor&, tally::api::task&)> >(tally::http::Context&)",
       "list_table"},
      {"bool tally::Text::operator><int>(int)", "operator>"},
      {"tally::Text::operator>>(int)", "operator>>"},
      {"std::vector<int, std::allocator<int> >::push_back(int const&)", "push_back"},
      {"tally::http::Chain::operator()(tally::http::Context&) &&", "operator()"},
      {"tally::Text::operator<<(int)", "operator<<"},
      {"tally::f(void (*)(int))::{lambda(int)#1}::operator()(int) const", "operator()"},
      {"tally::api::login(tally::http::Context&) [clone .cold]", "login"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(console::short_function_name(c.in), c.want);
  }
}

// The expected texts are put together from the dump and the listing, so this test is about which
// parts appear and in what order. With the client gone, both modes tried give the request but no
// heading and no listing.
TEST(FaultReport, ThreeForms) {
  const tally::Failure f = caught(raise_store_failure);
  const Request r = post_request();
  const std::string listing = console::stack_listing(f.stack());
  const std::string head = "\n\n\x1b[31m2024/05/06 07:08:09 ";
  const std::string heading = "[Recovery] 2024/05/06 - 07:08:09 failure recovered:\n";
  const std::string text = "no such table: tasks\n";
  struct Case {
    const char* name;
    console::Mode mode;
    bool client_gone;
    std::string want;
  };
  const Case cases[] = {
      {"debug lists the request", console::Mode::debug, false,
       head + heading + post_dump + "\n" + text + listing + "\x1b[0m\n"},
      {"release leaves the request out", console::Mode::release, false,
       head + heading + text + listing + "\x1b[0m\n"},
      {"test as release", console::Mode::test, false,
       head + heading + text + listing + "\x1b[0m\n"},
      {"client gone, debug", console::Mode::debug, true, head + text + post_dump + "\x1b[0m\n"},
      {"client gone, release", console::Mode::release, true, head + text + post_dump + "\x1b[0m\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The added 999 ms must be cut off, not rounded: 07:08:09.999 still prints as 07:08:09.
    EXPECT_EQ(console::format_fault_report(f, r, c.client_gone, c.mode, report_time + 999ms),
              c.want);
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

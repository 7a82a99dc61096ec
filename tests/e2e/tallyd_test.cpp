// The real tallyd binary: start-up lines, the mode variable, exit statuses, the request
// log line and the fault report as an operator sees them.
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "support/expected_output.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"
#include "support/private_network.hpp"
#include "support/raw_client.hpp"
#include "support/tallyd.hpp"

namespace tally::testing {
namespace {

using namespace std::chrono_literals;

// Every test starts its own tallyd on 8080, in the test program's own network.
class Tallyd : public ::testing::Test {
 protected:
  void SetUp() override { require_port(8080); }
};

ChildOptions tallyd(const WorkDir& dir, std::optional<std::string> mode) {
  ChildOptions options = tallyd_options(dir.path(), std::move(mode));
  options.env["TERM"] = "xterm";
  return options;
}

// One GET on a connection of its own: the reply with its Date masked, "" when none came.
std::string get(const std::string& target, const std::string& extra_headers = "") {
  return round_trip(8080,
                    "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra_headers + "\r\n");
}

// The output so far, once it holds `count` lines (or after a bounded wait).
std::string wait_lines(Child& child, std::size_t count, bool from_stderr = false) {
  std::string text;
  for (int i = 0; i < 200; ++i) {
    text = from_stderr ? child.stderr_text() : child.stdout_text();
    if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= count) break;
    std::this_thread::sleep_for(10ms);
  }
  return text;
}

TEST_F(Tallyd, DebugModePrintsStartUpLinesInOrder) {
  const WorkDir dir(schema_text());
  const auto child = start_listening(tallyd(dir, std::nullopt));
  ASSERT_TRUE(child);
  std::string out = wait_lines(*child, 12);

  std::string first_warning = out.substr(0, out.find('\n') + 1);
  EXPECT_TRUE(first_warning.starts_with("[TALLY-debug] [WARNING] ")) << first_warning;
  EXPECT_EQ(
      out.substr(first_warning.size()),
      "\n" + std::string(debug_mode_warning) +
          "[TALLY-debug] POST   /login                    --> tally::api::login (3 handlers)\n"
          "[TALLY-debug] POST   /completeTask             --> tally::api::completeTask (3 handlers)\n"
          "[TALLY-debug] POST   /addTask                  --> tally::api::addTask (3 handlers)\n"
          "[TALLY-debug] GET    /getTasks                 --> tally::api::getTasks (3 handlers)\n"
          "[TALLY-debug] GET    /getHistory               --> tally::api::getHistory (3 handlers)\n"
          "[TALLY-debug] Listening and serving HTTP on localhost:8080\n");
}

TEST_F(Tallyd, ReleaseAndTestModesPrintOnlyRequestLines) {
  for (const char* mode : {"release", "test"}) {
    SCOPED_TRACE(mode);
    const WorkDir dir(schema_text());
    const auto child = start_listening(tallyd(dir, mode));
    ASSERT_TRUE(child);
    EXPECT_EQ(child->stdout_text(), "");
    EXPECT_EQ(get("/getTasks"), ok_reply("{\n    \"tasks\": null\n}"));
    std::string out = wait_lines(*child, 1);
    EXPECT_TRUE(out.starts_with("[TALLY] ")) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    child->kill_now();
  }
}

TEST_F(Tallyd, UnknownModeStopsWithStatusTwoBeforeListening) {
  for (const char* mode : {"Release", " debug", "prod"}) {
    SCOPED_TRACE(mode);
    const WorkDir dir("");
    Child child(tallyd(dir, mode));
    EXPECT_EQ(child.wait_exit(5s), 2);
    EXPECT_EQ(child.stderr_text(), std::string("tally mode unknown: ") + mode +
                                       " (available mode: debug release test)\n");
    EXPECT_EQ(child.stdout_text(), "");
  }
}

// Waiting for a tallyd that stopped at start-up used to last the full minute allowed for
// a port somebody else holds.
TEST_F(Tallyd, StartListeningGivesUpAtOnceOnATallydThatStops) {
  const WorkDir dir("");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(start_listening(tallyd(dir, "prod")), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

// More input than a pipe holds, for a tallyd that stops without reading it: the write
// fails, and used to kill the test with SIGPIPE outside the tally-admin suites.
TEST_F(Tallyd, InputAChildNeverReadsDoesNotStopTheTest) {
  const WorkDir dir("");
  ChildOptions options = tallyd(dir, "prod");
  options.stdin_text.assign(1 << 20, 'x');
  Child child(options);
  EXPECT_EQ(child.wait_exit(5s), 2);
}

TEST_F(Tallyd, PortInUseIsReportedAndExitsWithStatusOne) {
  const PortHolder blocker;
  ASSERT_TRUE(blocker.ok());

  const WorkDir dir("");
  Child child(tallyd(dir, "release"));
  EXPECT_EQ(child.wait_exit(5s), 1);
  // Release mode: the request log's tag, not the debug tag.
  EXPECT_EQ(child.stderr_text(),
            "[TALLY] [ERROR] listen tcp 127.0.0.1:8080: bind: address already in use\n");
  EXPECT_EQ(child.stdout_text(), "");
}

// "[TALLY] 2024/05/06 - 07:08:09 | 200 |     812.345µs |       127.0.0.1 | GET      \"/x\""
struct LogLine {
  int status = 0;
  std::string latency;  // the 13-character field, blanks included
  std::string client;   // the 15-character field
  std::string method;   // the 7-character field
  std::string path;     // quoted
  std::string tail;     // lines after the first
};

std::optional<LogLine> parse_log_line(const std::string& text) {
  static const std::regex line(
      R"(^\[TALLY\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| (\d{3}) \| (.+?) \| (.{15}) \| (.{7})  ("(?:[^"\\]|\\.)*")\n([\s\S]*)$)");
  std::smatch m;
  if (!std::regex_match(text, m, line)) return std::nullopt;
  return LogLine{std::stoi(m[1]), m[2], m[3], m[4], m[5], m[6]};
}

std::size_t characters(const std::string& utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

TEST_F(Tallyd, RequestLogLinesCarryTheirFields) {
  const WorkDir dir(schema_text());
  const auto child = start_listening(tallyd(dir, "release"));
  ASSERT_TRUE(child);

  struct Case {
    std::string request;
    int status;
    std::string method;
    std::string path;
  };
  const Case cases[] = {
      {"GET /getTasks?x=1 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 200, "GET    ",
       "\"/getTasks?x=1\""},
      {"PUT /addTask HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 404, "PUT    ",
       "\"/addTask\""},
      {"POST /addTask HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nConnection: close\r\n\r\n[1]",
       400, "POST   ", "\"/addTask\""},
      {"GET /a%22b%0Ac HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 404, "GET    ",
       "\"/a\\\"b\\nc\""},
  };
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    ASSERT_FALSE(round_trip(8080, c.request).empty());
    std::string out = wait_lines(*child, ++seen);
    std::string last = out.substr(out.rfind('\n', out.size() - 2) == std::string::npos
                                      ? 0
                                      : out.rfind('\n', out.size() - 2) + 1);
    auto line = parse_log_line(last);
    ASSERT_TRUE(line) << last;
    EXPECT_EQ(line->status, c.status);
    EXPECT_EQ(characters(line->latency), 13u) << line->latency;
    EXPECT_EQ(line->client, "      127.0.0.1");
    EXPECT_EQ(line->method, c.method);
    EXPECT_EQ(line->path, c.path);
    EXPECT_EQ(line->tail, "");
    EXPECT_EQ(last.find('\x1b'), std::string::npos) << "no colours when stdout is a file";
  }
}

TEST_F(Tallyd, HandlerFailureIsReportedBeforeItsLogLine) {
  const WorkDir dir("");  // an empty file: no tables
  const auto child = start_listening(tallyd(dir, std::nullopt));
  ASSERT_TRUE(child);
  std::string reply = get("/getTasks?token=tok-9f3e&x=1",
                          "Authorization: Basic c2VjcmV0\r\nCookie: s=1\r\n"
                          "Proxy-Authorization: Basic eA==\r\nX-Api-Key: k-123\r\n");
  EXPECT_EQ(reply, empty_500_reply);

  std::string err = wait_lines(*child, 8, /*from_stderr=*/true);
  EXPECT_TRUE(err.starts_with("\n\n\x1b[31m")) << err;
  EXPECT_NE(err.find("GET /getTasks?token=*&x=1 HTTP/1.1\r\nHost: localhost\r\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Authorization: *\r\n"), std::string::npos);
  EXPECT_NE(err.find("Cookie: *\r\n"), std::string::npos);
  EXPECT_NE(err.find("Proxy-Authorization: *\r\n"), std::string::npos);
  EXPECT_NE(err.find("X-Api-Key: *\r\n"), std::string::npos);
  for (const char* secret : {"c2VjcmV0", "k-123", "tok-9f3e"}) {
    EXPECT_EQ(err.find(secret), std::string::npos) << secret << " reached the report";
  }
  EXPECT_NE(err.find("no such table: activities\n"), std::string::npos);
  // Innermost first: the raising function with its source line, then its caller.
  auto raised = err.find("\tlist_table: if (!cursor) throw Failure(cursor.error().text);\n");
  auto caller = err.find("\tgetTasks: ");
  EXPECT_NE(raised, std::string::npos) << err;
  EXPECT_NE(caller, std::string::npos) << err;
  EXPECT_LT(raised, caller);

  std::string out = wait_lines(*child, 13);
  auto line = parse_log_line(out.substr(out.find("[TALLY] ")));
  ASSERT_TRUE(line) << out;
  EXPECT_EQ(line->status, 500);
  // The request log hides the same values as the report, and keeps every other byte.
  EXPECT_EQ(line->path, "\"/getTasks?token=*&x=1\"");
}

TEST_F(Tallyd, ColoursOnlyOnATerminalThatIsNotDumb) {
  // A chroot without /dev/pts mounted has none to give.
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    GTEST_SKIP() << "no pseudo-terminal available";
  }
  ::close(master);
  ::close(slave);
  for (const char* term : {"xterm", "dumb"}) {
    SCOPED_TRACE(term);
    const WorkDir dir(schema_text());
    ChildOptions options = tallyd(dir, "release");
    options.env["TERM"] = term;
    options.stdout_on_pty = true;
    const auto child = start_listening(options);
    ASSERT_TRUE(child);
    ASSERT_FALSE(get("/getTasks").empty());
    std::string out;
    for (int i = 0; i < 100 && out.find('\n') == std::string::npos; ++i) {
      out = child->stdout_text();
      std::this_thread::sleep_for(20ms);
    }
    bool dumb = std::string(term) == "dumb";
    EXPECT_EQ(out.find("|\x1b[97;42m 200 \x1b[0m|") != std::string::npos, !dumb) << out;
    EXPECT_EQ(out.find("|\x1b[97;44m GET     \x1b[0m ") != std::string::npos, !dumb) << out;
    EXPECT_EQ(out.find('\x1b') == std::string::npos, dumb) << out;
    child->kill_now();
  }
}

}  // namespace
}  // namespace tally::testing

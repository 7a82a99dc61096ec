// tally-admin beside a running tallyd: the service picks up what the tool does without a
// restart, and keeps the journal mode that init chose.
#include <chrono>
#include <string>

#include "admin_fixture.hpp"

namespace tally::testing::admin {
namespace {

using namespace std::chrono_literals;

const std::string kDemoTasksBody =
    "{\n    \"tasks\": [\n"
    "        {\n            \"tid\": 1,\n            \"name\": \"Wash the dishes\",\n"
    "            \"points\": 10\n        },\n"
    "        {\n            \"tid\": 2,\n            \"name\": \"Take out the trash\",\n"
    "            \"points\": 5\n        },\n"
    "        {\n            \"tid\": 3,\n            \"name\": \"Water the plants\",\n"
    "            \"points\": 3\n        }\n    ]\n}";

struct Reply {
  std::string status_line;
  std::string body;
};

Reply request(const std::string& method, const std::string& target, const std::string& body = "") {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  const std::string reply = http_exchange(8080, text + "\r\n" + body);
  const auto line_end = reply.find("\r\n");
  const auto head_end = reply.find("\r\n\r\n");
  if (line_end == std::string::npos || head_end == std::string::npos) return {reply, ""};
  return {reply.substr(0, line_end), reply.substr(head_end + 4)};
}

class AdminBesideTallyd : public AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    require_port(8080);
    fs::create_directories(work_ / "database");
  }
  void start_tallyd() {
    ChildOptions options;
    options.program = TALLYD_PATH;
    options.working_dir = work_.string();
    options.env["TALLY_MODE"] = "release";
    tallyd_.emplace(options);
    ASSERT_TRUE(wait_for_port(8080, 5s));
  }
  std::optional<Child> tallyd_;
};

// tallyd's first request creates the empty file; init used to leave it so, and every
// listing answered 500 until the file was deleted by hand.
TEST_F(AdminBesideTallyd, InitFillsTheEmptyFileARunningTallydMade) {
  start_tallyd();
  EXPECT_EQ(request("GET", "/getTasks").status_line, "HTTP/1.1 500 Internal Server Error");
  ASSERT_TRUE(fs::exists(default_db()));
  ASSERT_EQ(fs::file_size(default_db()), 0u);

  const Outcome init = run({"init", "--demo"});
  ASSERT_EQ(init.status, 0) << init.err;
  EXPECT_TRUE(init.out.starts_with("created database: ./database/data.db\n")) << init.out;

  const Reply tasks = request("GET", "/getTasks");
  EXPECT_EQ(tasks.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(tasks.body, kDemoTasksBody);
  EXPECT_EQ(request("POST", "/addTask", R"({"name":"new","points":4})").status_line,
            "HTTP/1.1 200 OK");
  EXPECT_EQ(query(default_db(), "SELECT * FROM activities WHERE tid = 4"), Rows{"4|new|4"});
}

TEST_F(AdminBesideTallyd, TallydKeepsTheJournalModeInitChose) {
  for (const char* mode : {"wal", "delete"}) {
    SCOPED_TRACE(mode);
    fs::remove_all(work_ / "database");
    ASSERT_EQ(run({"init", "--demo", "--journal", mode}).status, 0);
    start_tallyd();
    EXPECT_EQ(request("POST", "/addTask", R"({"name":"x","points":1})").status_line,
              "HTTP/1.1 200 OK");
    EXPECT_EQ(request("GET", "/getTasks").status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(query(default_db(), "PRAGMA journal_mode"), Rows{mode});
    tallyd_.reset();
    ASSERT_TRUE(port_is_free(8080));
  }
}

TEST_F(AdminBesideTallyd, RestoreIntoAWalDatabaseIsServedAtOnce) {
  ASSERT_EQ(run({"init", "--demo"}).status, 0);
  ASSERT_EQ(run({"backup", "copy.db"}).status, 0);
  start_tallyd();
  ASSERT_EQ(request("POST", "/addTask", R"({"name":"lost","points":1})").status_line,
            "HTTP/1.1 200 OK");
  EXPECT_EQ(run({"check"}).status, 0);

  EXPECT_EQ(run({"restore", "copy.db"}).out, "restored ./database/data.db from copy.db\n");
  EXPECT_EQ(request("GET", "/getTasks").body, kDemoTasksBody);
  EXPECT_EQ(request("POST", "/addTask", R"({"name":"kept","points":2})").status_line,
            "HTTP/1.1 200 OK");
  EXPECT_EQ(query(default_db(), "SELECT * FROM activities WHERE tid = 4"), Rows{"4|kept|2"});
  EXPECT_EQ(run({"check"}).out, "no problems found in ./database/data.db\n");
}

}  // namespace
}  // namespace tally::testing::admin

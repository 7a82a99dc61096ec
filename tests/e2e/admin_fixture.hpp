#pragma once
// Shared by the tally-admin tests: the real binary run in a scratch working directory,
// and direct SQLite access to the files it makes.
#include <crypt.h>
#include <sqlite3.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/expected_output.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"
#include "support/private_network.hpp"
#include "support/raw_client.hpp"
#include "support/tallyd.hpp"
#include "support/test_db.hpp"

namespace tally::testing::admin {

namespace fs = std::filesystem;
using Rows = std::vector<std::string>;

struct Outcome {
  int status = -1;  // exit status; 128 + signal number when killed
  std::string out;
  std::string err;
};

// Runs sql on the file, creating it if need be.
inline void execute(const fs::path& db_path, const std::string& sql) {
  TestDb(db_path.string()).exec(sql);
}

// Every row of a query, its cells as text joined by '|' ("NULL" for a null).
inline Rows query(const fs::path& db_path, const std::string& sql) {
  Rows rows;
  for (const Cells& cells : TestDb(db_path.string(), SQLITE_OPEN_READONLY).rows(sql)) {
    std::string row;
    for (std::size_t c = 0; c < cells.size(); ++c) row += (c > 0 ? "|" : "") + cells[c];
    rows.push_back(row);
  }
  return rows;
}

// True when hash is a crypt(3) hash of password; checked with libxcrypt directly.
inline bool hash_verifies(const std::string& hash, const std::string& password) {
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof *data);
  return out != nullptr && hash == out;
}

// Each line of lines with the prefix that every line tally-admin prints about a problem
// carries.
inline std::string prefixed(std::string_view lines) {
  std::string out;
  while (!lines.empty()) {
    const auto end = lines.find('\n');
    out += "tally-admin: ";
    out += lines.substr(0, end == std::string_view::npos ? lines.size() : end + 1);
    lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
  }
  return out;
}

class AdminTest : public ::testing::Test {
 protected:
  // Runs tally-admin with args in the scratch working directory, input as its stdin.
  Outcome run(const std::vector<std::string>& args, const std::string& input = {}) {
    return run_as(std::nullopt, args, input);
  }
  // The same as the user uid (and the group of the same number), when given; needs root.
  Outcome run_as(std::optional<uid_t> uid, const std::vector<std::string>& args,
                 const std::string& input = {}) {
    ChildOptions options = child_options(admin_program, uid, args);
    options.stdin_text = input;
    Child child(options);
    Outcome result;
    // Longer than the tool's own wait for a lock, so that a tool that waits is not
    // taken for one that hangs.
    const auto status = child.wait_exit(std::chrono::seconds(90));
    if (!status) {
      ADD_FAILURE() << "tally-admin did not exit";
      return result;
    }
    result.status = *status;
    result.out = child.stdout_text();
    result.err = child.stderr_text();
    return result;
  }

  // program with args in the scratch working directory, as uid when given (through
  // setpriv, so that the test needs no code of its own between fork and exec).
  ChildOptions child_options(const std::string& program, std::optional<uid_t> uid,
                             const std::vector<std::string>& args = {}) {
    ChildOptions options;
    options.program = program;
    options.args = args;
    if (uid) {
      options.program = "/usr/bin/setpriv";
      options.args = {"--reuid=" + std::to_string(*uid), "--regid=" + std::to_string(*uid),
                      "--clear-groups", program};
      options.args.insert(options.args.end(), args.begin(), args.end());
    }
    options.working_dir = work_.string();
    return options;
  }

  fs::path default_db() const { return work_ / "database" / "data.db"; }

  // A database/data.db made by sql alone, without tally-admin.
  void make_db(const std::string& sql) {
    fs::create_directories(work_ / "database");
    execute(default_db(), sql);
  }

  void expect_ok(const Outcome& r, std::string_view out) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, "");
  }
  void expect_failure(const Outcome& r, std::string_view err) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err);
  }

  TempDir scratch_;  // removed after the members of a derived fixture, its tallyd among them
  fs::path work_ = scratch_.path();
};

// The rows of activities after init --demo, as query gives them.
const Rows kDemoTasks = {"1|Wash the dishes|10", "2|Take out the trash|5", "3|Water the plants|3"};

// Each table as the schema makes it.
const std::string kUsers = "CREATE TABLE users (name TEXT, password TEXT, uid INTEGER, role TEXT);";
const std::string kActivities =
    "CREATE TABLE activities (tid INTEGER PRIMARY KEY, name TEXT, points INTEGER);";
const std::string kHistory =
    "CREATE TABLE history (uid INTEGER, taskid INTEGER, time TEXT, pointsGained INTEGER);";

// The listing of the demo tasks.
const std::string kDemoTasksBody =
    "{\n    \"tasks\": [\n"
    "        {\n            \"tid\": 1,\n            \"name\": \"Wash the dishes\",\n"
    "            \"points\": 10\n        },\n"
    "        {\n            \"tid\": 2,\n            \"name\": \"Take out the trash\",\n"
    "            \"points\": 5\n        },\n"
    "        {\n            \"tid\": 3,\n            \"name\": \"Water the plants\",\n"
    "            \"points\": 3\n        }\n    ]\n}";

// One request to the tallyd on 127.0.0.1:8080, on a connection of its own: the reply's
// bytes with the Date masked, "" when none came.
inline std::string request(const std::string& method, const std::string& target,
                           const std::string& body = "") {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return round_trip(8080, text + "\r\n" + body);
}

class AdminBesideTallyd : public AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    require_port(8080);
    fs::create_directories(work_ / "database");
  }
  // Starts tallyd in the scratch directory, as uid when given, and waits until it listens.
  void start_tallyd(std::optional<uid_t> uid = std::nullopt) {
    ChildOptions options = child_options(tallyd_program, uid);
    options.env["TALLY_MODE"] = "release";
    tallyd_ = start_listening(options);
    ASSERT_TRUE(tallyd_) << "tallyd did not come to listen on 127.0.0.1:8080";
  }
  std::unique_ptr<Child> tallyd_;
};

}  // namespace tally::testing::admin

// The real tally-admin binary, run in a scratch working directory.
#include <crypt.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "process.hpp"

namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::string>;

constexpr std::string_view kUsageStart = "\nusage: tally-admin init [--demo] [--db PATH]\n";

struct Outcome {
  int status = -1;  // exit status; 128 + signal number when killed
  std::string out;
  std::string err;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every row of a query, its cells as text joined by '|' ("NULL" for a null).
Rows query(const fs::path& db_path, const std::string& sql) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)> db(raw, &sqlite3_close_v2);
  if (rc != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << db_path;
    return {};
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db.get());
    return {};
  }
  Rows rows;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::string row;
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
      if (c > 0) row += '|';
      const auto* text = sqlite3_column_text(stmt, c);
      row += text ? std::string(reinterpret_cast<const char*>(text)) : "NULL";
    }
    rows.push_back(row);
  }
  sqlite3_finalize(stmt);
  return rows;
}

// True when hash is a crypt(3) hash of password; checked with libxcrypt directly.
bool hash_verifies(const std::string& hash, const std::string& password) {
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof *data);
  return out != nullptr && hash == out;
}

class AdminTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A tool that exits before reading its input must not kill the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
  }
  void SetUp() override { work_ = tally::testing::make_temp_dir(); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(work_, ec);
  }

  // Runs tally-admin with args in the scratch working directory, input as its stdin.
  Outcome run(const std::vector<std::string>& args, const std::string& input = {}) {
    tally::testing::ChildOptions options;
    options.program = TALLY_ADMIN_PATH;
    options.args = args;
    options.working_dir = work_.string();
    options.stdin_text = input;
    tally::testing::Child child(options);
    Outcome result;
    const auto status = child.wait_exit(std::chrono::seconds(60));
    if (!status) {
      ADD_FAILURE() << "tally-admin did not exit";
      return result;
    }
    result.status = *status;
    result.out = child.stdout_text();
    result.err = child.stderr_text();
    return result;
  }

  fs::path default_db() const { return work_ / "database" / "data.db"; }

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

  fs::path work_;
};

TEST_F(AdminTest, InitCreatesTheThreeEmptyTables) {
  expect_ok(run({"init"}), "created database: ./database/data.db\n");
  const fs::path db = default_db();
  ASSERT_TRUE(fs::is_regular_file(db));

  EXPECT_EQ(query(db, "SELECT name FROM sqlite_schema ORDER BY name"),
            (Rows{"activities", "history", "users"}));
  const struct {
    const char* table;
    Rows columns;  // name, declared type, primary-key position
  } tables[] = {
      {"users", {"name|TEXT|0", "password|TEXT|0", "uid|INTEGER|0", "role|TEXT|0"}},
      {"activities", {"tid|INTEGER|1", "name|TEXT|0", "points|INTEGER|0"}},
      {"history", {"uid|INTEGER|0", "taskid|INTEGER|0", "time|TEXT|0", "pointsGained|INTEGER|0"}},
  };
  for (const auto& t : tables) {
    SCOPED_TRACE(t.table);
    EXPECT_EQ(query(db, std::string("SELECT name, type, pk FROM pragma_table_info('") + t.table +
                            "') ORDER BY cid"),
              t.columns);
    EXPECT_EQ(query(db, std::string("SELECT count(*) FROM ") + t.table), Rows{"0"});
  }
}

TEST_F(AdminTest, InitDemoAddsTasksAndAHashedDemoUser) {
  expect_ok(run({"init", "--demo"}),
            "created database: ./database/data.db\n"
            "added task 1: Wash the dishes (10 points)\n"
            "added task 2: Take out the trash (5 points)\n"
            "added task 3: Water the plants (3 points)\n"
            "added user demo (uid 1)\n"
            "demo login: name \"demo\", password \"demo\"\n");
  const fs::path db = default_db();
  EXPECT_EQ(query(db, "SELECT * FROM activities"),
            (Rows{"1|Wash the dishes|10", "2|Take out the trash|5", "3|Water the plants|3"}));
  EXPECT_EQ(query(db, "SELECT name, uid, role FROM users"), Rows{"demo|1|user"});
  const Rows hash = query(db, "SELECT password FROM users");
  ASSERT_EQ(hash.size(), 1u);
  EXPECT_TRUE(hash[0].starts_with("$y$")) << hash[0];
  EXPECT_TRUE(hash_verifies(hash[0], "demo"));
  EXPECT_EQ(query(db, "SELECT count(*) FROM history"), Rows{"0"});
}

TEST_F(AdminTest, InitOnAnExistingDatabaseChangesNothing) {
  ASSERT_EQ(run({"init", "--demo"}).status, 0);
  const std::string before = read_file(default_db());
  for (const std::vector<std::string>& args : {std::vector<std::string>{"init"},
                                              std::vector<std::string>{"init", "--demo"}}) {
    SCOPED_TRACE(args.back());
    expect_ok(run(args), "database already exists: ./database/data.db\n");
    EXPECT_EQ(read_file(default_db()), before);
  }
}

TEST_F(AdminTest, AddUserStoresAHashOfTheFirstStdinLineAndTheNextUid) {
  ASSERT_EQ(run({"init"}).status, 0);
  expect_ok(run({"add-user", "alice", "--role", "admin"}, "s3cret pass\nsecond line\n"),
            "added user alice (uid 1)\n");
  expect_ok(run({"add-user", "bob", "--role", "user", "--uid", "40"}, "no newline"),
            "added user bob (uid 40)\n");
  expect_ok(run({"add-user", "carol", "--role", "user"}, "c\n"), "added user carol (uid 41)\n");

  const fs::path db = default_db();
  EXPECT_EQ(query(db, "SELECT name, uid, role FROM users"),
            (Rows{"alice|1|admin", "bob|40|user", "carol|41|user"}));
  const Rows hashes = query(db, "SELECT password FROM users");
  ASSERT_EQ(hashes.size(), 3u);
  for (const auto& h : hashes) EXPECT_TRUE(h.starts_with("$y$")) << h;
  EXPECT_TRUE(hash_verifies(hashes[0], "s3cret pass"));
  EXPECT_FALSE(hash_verifies(hashes[0], "s3cret pass\n"));
  EXPECT_TRUE(hash_verifies(hashes[1], "no newline"));
  EXPECT_TRUE(hash_verifies(hashes[2], "c"));
}

TEST_F(AdminTest, AddUserRefusesATakenName) {
  ASSERT_EQ(run({"init", "--demo"}).status, 0);
  const Rows before = query(default_db(), "SELECT * FROM users");
  expect_failure(run({"add-user", "demo", "--role", "admin"}, "other\n"),
                 "tally-admin: user already exists: demo\n");
  EXPECT_EQ(query(default_db(), "SELECT * FROM users"), before);
}

TEST_F(AdminTest, AddUserRefusesAMissingOrEmptyPassword) {
  ASSERT_EQ(run({"init"}).status, 0);
  const struct {
    const char* input;
    const char* err;
  } cases[] = {
      {"", "tally-admin: no password on standard input\n"},
      {"\n", "tally-admin: the password is empty\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    expect_failure(run({"add-user", "alice", "--role", "user"}, c.input), c.err);
  }
  EXPECT_EQ(query(default_db(), "SELECT count(*) FROM users"), Rows{"0"});
}

TEST_F(AdminTest, AddUserNeedsAnExistingDatabase) {
  expect_failure(run({"add-user", "alice", "--role", "user"}, "pw\n"),
                 "tally-admin: no database at ./database/data.db (create it with: tally-admin "
                 "init)\n");
  EXPECT_FALSE(fs::exists(work_ / "database"));
}

TEST_F(AdminTest, DbOptionChoosesTheFileAndMakesItsDirectories) {
  expect_ok(run({"init", "--db", "nested/dir/x.db"}), "created database: nested/dir/x.db\n");
  expect_ok(run({"add-user", "alice", "--role", "user", "--db", "nested/dir/x.db"}, "pw\n"),
            "added user alice (uid 1)\n");
  EXPECT_EQ(query(work_ / "nested/dir/x.db", "SELECT name, uid FROM users"), Rows{"alice|1"});
  EXPECT_FALSE(fs::exists(work_ / "database"));
}

TEST_F(AdminTest, BadArgumentsGiveTheUsageAndStatus2) {
  const struct {
    std::vector<std::string> args;
    const char* reason;
  } cases[] = {
      {{}, "no command given"},
      {{"frobnicate"}, "unknown command: frobnicate"},
      {{"init", "--bogus"}, "unknown option: --bogus"},
      {{"init", "--role", "admin"}, "unknown option: --role"},
      {{"init", "extra"}, "unexpected argument: extra"},
      {{"init", "--db"}, "--db needs a value"},
      {{"add-user", "alice"}, "add-user needs --role ROLE"},
      {{"add-user", "--role", "user"}, "add-user needs a NAME"},
      {{"add-user", "alice", "--role"}, "--role needs a value"},
      {{"add-user", "alice", "--role", "user", "--uid", "12x"}, "--uid needs an integer, not: 12x"},
      {{"add-user", "alice", "--role", "user", "--uid", ""}, "--uid needs an integer, not: "},
      {{"add-user", "alice", "bob", "--role", "user"}, "unexpected argument: bob"},
      {{"add-user", "alice", "--role", "user", "--demo"}, "unknown option: --demo"},
      {{"schema", "x"}, "unexpected argument: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    const Outcome r = run(c.args, "pw\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    const std::string first_line = std::string("tally-admin: ") + c.reason + "\n";
    EXPECT_TRUE(r.err.starts_with(first_line)) << r.err;
    EXPECT_EQ(r.err.substr(first_line.size(), kUsageStart.size()), kUsageStart);
  }
  EXPECT_TRUE(fs::is_empty(work_)) << "a refused command must not touch the disk";
}

TEST_F(AdminTest, SchemaIsTheSourceFile) {
  const char* source_dir = std::getenv("TALLY_SOURCE_DIR");
  ASSERT_NE(source_dir, nullptr) << "run through ctest, or set TALLY_SOURCE_DIR";
  const std::string file = read_file(fs::path(source_dir) / "db" / "schema.sql");
  ASSERT_FALSE(file.empty());
  expect_ok(run({"schema"}), file);
}

}  // namespace

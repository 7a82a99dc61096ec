// The pool behind a handle: nothing opened up front, reuse of the most recently released
// connection, one connection per simultaneous operation, and at most two kept idle; and
// the statements each connection keeps for the texts it ran.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store/pool.hpp"
#include "store/store.hpp"
#include "temp_db.hpp"

namespace tally::store {
namespace {

using testing::RawDb;
using testing::TempDir;

TEST(PoolTest, CreatingAHandleOpensNothing) {
  TempDir dir;
  Handle handle(dir.file("database/data.db"));
  EXPECT_EQ(handle.open_count(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Runs the test body in another working directory and always comes back.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::filesystem::path& dir)
      : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~WorkingDirectory() { std::filesystem::current_path(previous_); }

 private:
  std::filesystem::path previous_;
};

TEST(PoolTest, InitsHandleResolvesItsRelativePathWhenAConnectionOpens) {
  TempDir dir;
  WorkingDirectory inside(dir.path());
  init();
  ASSERT_NE(db, nullptr);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  std::filesystem::create_directory(dir.path() / "database");
  {
    RawDb raw(dir.file("database/data.db"));
    raw.exec(
        "CREATE TABLE activities(tid INTEGER PRIMARY KEY, name TEXT, points INTEGER);"
        "INSERT INTO activities VALUES(1, 'walk', 10);");
  }
  {
    auto cursor = db->query("SELECT name FROM activities");
    ASSERT_TRUE(cursor.has_value()) << cursor.error().text;
    ASSERT_TRUE(cursor->advance());
    std::string name;
    ASSERT_TRUE(cursor->read_row({&name}).has_value());
    EXPECT_EQ(name, "walk");
  }
}

TEST(PoolTest, SequentialOperationsShareOneConnection) {
  TempDir dir;
  Handle handle(dir.file("data.db"));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(handle.execute("SELECT 1", {}).has_value());
    auto cursor = handle.query("SELECT 2");
    ASSERT_TRUE(cursor.has_value());
    EXPECT_TRUE(cursor->advance());
  }
  EXPECT_EQ(handle.open_count(), 1u);
  EXPECT_EQ(handle.idle_count(), 1u);
}

// The name of the temporary table on the connection the next query gets; temporary
// tables belong to one connection, so they tell connections apart.
std::string mark_of(Cursor& cursor) {
  std::string name;
  if (!cursor.advance() || !cursor.read_row({&name})) return "<none>";
  return name;
}

TEST(PoolTest, MostRecentlyReleasedConnectionIsHandedOutFirst) {
  TempDir dir;
  Handle handle(dir.file("data.db"));
  const char* which = "SELECT name FROM temp.sqlite_master";
  auto first = handle.query("CREATE TEMP TABLE first(x)");
  auto second = handle.query("CREATE TEMP TABLE second(x)");
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(first->advance());   // runs, then back to the pool
  EXPECT_FALSE(second->advance());  // released last
  ASSERT_EQ(handle.idle_count(), 2u);

  auto a = handle.query(which);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(mark_of(*a), "second");
  auto b = handle.query(which);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(mark_of(*b), "first");
  b->release();
  a->release();
  auto c = handle.query(which);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(mark_of(*c), "second");
  EXPECT_EQ(handle.open_count(), 2u);
}

TEST(PoolTest, BurstOpensOneConnectionEachAndKeepsAtMostTwo) {
  constexpr int threads = 6;
  TempDir dir;
  std::string path = dir.file("data.db");
  {
    RawDb raw(path);
    raw.exec(
        "CREATE TABLE activities(tid INTEGER PRIMARY KEY, name TEXT, points INTEGER);"
        "INSERT INTO activities VALUES(1, 'walk', 10), (2, 'run', 20);");
  }
  Handle handle(path);
  std::latch holding(threads);
  std::latch done(1);
  std::atomic<int> rows{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      auto cursor = handle.query("SELECT * FROM activities");
      if (cursor && cursor->advance()) ++rows;  // a read lock is held from here
      holding.count_down();
      done.wait();
    });
  }
  holding.wait();
  EXPECT_EQ(rows.load(), threads);
  EXPECT_EQ(handle.open_count(), static_cast<std::size_t>(threads));
  EXPECT_EQ(handle.idle_count(), 0u);
  done.count_down();
  for (auto& w : workers) w.join();
  EXPECT_EQ(handle.open_count(), 2u);
  EXPECT_EQ(handle.idle_count(), 2u);
}

// Prepared and run on one lease: the handle's own insert and single-row lookup.
TEST(PoolTest, HandleRunsAnInsertAndALookupOnOneConnection) {
  TempDir dir;
  std::string path = dir.file("data.db");
  RawDb(path).exec("CREATE TABLE activities(tid INTEGER PRIMARY KEY, name TEXT, points INTEGER);");
  Handle handle(path);
  auto inserted = handle.execute("INSERT INTO activities (name, points) VALUES (?,?)",
                                 {std::string_view("walk"), std::int64_t{10}});
  ASSERT_TRUE(inserted.has_value()) << inserted.error().text;
  EXPECT_EQ(inserted->last_insert_rowid, 1);
  EXPECT_EQ(inserted->changes, 1);
  EXPECT_EQ(handle.open_count(), 1u);

  std::string name;
  std::int64_t points = 0;
  auto row =
      handle.single_row_query("SELECT name, points FROM activities WHERE tid=?", {std::int64_t{1}});
  ASSERT_TRUE(row.read({&name, &points}).has_value());
  EXPECT_EQ(name, "walk");
  EXPECT_EQ(points, 10);
  auto none =
      handle.single_row_query("SELECT name, points FROM activities WHERE tid=?", {std::int64_t{2}});
  auto missing = none.read({&name, &points});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, "no row matches");
  EXPECT_EQ(missing.error().origin, Error::Origin::store);

  auto broken = handle.execute("INSERT INTO nowhere VALUES (?)", {std::int64_t{1}});
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().text, "no such table: nowhere");
  EXPECT_EQ(handle.open_count(), 1u);
  EXPECT_EQ(handle.idle_count(), 1u);
}

// Descriptors of this process still open on a file under dir that was renamed over or
// deleted.
int descriptors_on_replaced_files(const std::filesystem::path& dir) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && target.starts_with(dir.string()) && target.ends_with(" (deleted)")) ++count;
  }
  return count;
}

// How a backup is restored: a different database renamed over the path. Idle
// connections still hold the old file; they must not be handed out again, and must let
// go of it: a connection closed with a statement still prepared on it stays open, with
// its file, until that statement is finalised, so the statements they keep go first.
TEST(PoolTest, DatabaseReplacedByRenameIsServedFromTheNewFile) {
  TempDir dir;
  const std::string path = dir.file("data.db");
  const std::string schema =
      "CREATE TABLE activities(tid INTEGER PRIMARY KEY, name TEXT, points INTEGER);";
  RawDb(path).exec(schema + "INSERT INTO activities VALUES(1, 'old', 1);");
  RawDb(dir.file("restored.db")).exec(schema + "INSERT INTO activities VALUES(1, 'restored', 2);");
  Handle handle(path);
  {
    auto a = handle.query("SELECT name FROM activities");
    auto b = handle.query("SELECT name FROM activities");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(mark_of(*a), "old");
    EXPECT_EQ(mark_of(*b), "old");
  }
  ASSERT_EQ(handle.idle_count(), 2u);
  ASSERT_EQ(handle.kept_statement_count(), 2u);
  ASSERT_EQ(std::rename(dir.file("restored.db").c_str(), path.c_str()), 0);
  ASSERT_EQ(descriptors_on_replaced_files(dir.path()), 2);

  auto listing = handle.query("SELECT name FROM activities");
  ASSERT_TRUE(listing.has_value()) << listing.error().text;
  EXPECT_EQ(mark_of(*listing), "restored");
  EXPECT_EQ(descriptors_on_replaced_files(dir.path()), 0);
  listing->release();
  // Both stale connections were closed; one new one serves.
  EXPECT_EQ(handle.open_count(), 1u);

  auto inserted = handle.execute("INSERT INTO activities(name, points) VALUES(?, ?)",
                                 {"after", std::int64_t{3}});
  ASSERT_TRUE(inserted.has_value()) << inserted.error().text;
  EXPECT_EQ(handle.open_count(), 1u);
  Handle outside(path);  // a connection of its own opened on the file now at the path
  auto names = outside.query("SELECT group_concat(name) FROM activities");
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(mark_of(*names), "restored,after");
}

// The statements prepared on a connection and not yet finalised.
std::size_t prepared_on(sqlite3* raw) {
  std::size_t count = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(raw, nullptr); s != nullptr;
       s = sqlite3_next_stmt(raw, s)) {
    ++count;
  }
  return count;
}

// A leased connection of a pool of its own on a file with two rows.
class KeptStatementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RawDb(path).exec("CREATE TABLE t(n INTEGER); INSERT INTO t VALUES(1), (2);");
    auto leased = acquire(pool);
    ASSERT_TRUE(leased.has_value()) << leased.error().text;
    lease = std::move(*leased);
  }
  Connection& conn() { return lease.conn(); }

  TempDir dir;
  std::string path = dir.file("data.db");
  std::shared_ptr<PoolState> pool = std::make_shared<PoolState>(path);
  Lease lease;
};

TEST_F(KeptStatementTest, ATextRunAgainGetsItsKeptStatementButNeverALentOne) {
  MutexLock lock(conn().mu);
  const char* sql = "SELECT n FROM t";
  auto first = take_statement(conn(), sql);
  ASSERT_TRUE(first.has_value()) << first.error().text;
  return_statement(conn(), *first, false);
  auto again = take_statement(conn(), sql);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);
  // While it is lent, the same text gets a statement of its own.
  auto beside = take_statement(conn(), sql);
  ASSERT_TRUE(beside.has_value());
  EXPECT_NE(*beside, *again);
  auto other = take_statement(conn(), "SELECT n + 1 FROM t");
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*other, *again);
  EXPECT_NE(*other, *beside);
  for (sqlite3_stmt* stmt : {*other, *beside, *again}) return_statement(conn(), stmt, false);
  EXPECT_EQ(conn().kept.size(), 3u);
  EXPECT_EQ(prepared_on(conn().raw), 3u);
}

// What a call leaves on its statement must not reach the next call: not a bound value,
// not a read of rows the call did not finish.
TEST_F(KeptStatementTest, AReturnedStatementHoldsNoBindingAndNoRead) {
  MutexLock lock(conn().mu);
  auto stmt = take_statement(conn(), "SELECT n, ?1 FROM t");
  ASSERT_TRUE(stmt.has_value()) << stmt.error().text;
  ASSERT_EQ(sqlite3_bind_text(*stmt, 1, "secret", -1, SQLITE_TRANSIENT), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(*stmt), SQLITE_ROW);  // one of two rows: the read is still open
  return_statement(conn(), *stmt, false);

  EXPECT_EQ(sqlite3_stmt_busy(*stmt), 0);
  char* expanded = sqlite3_expanded_sql(*stmt);
  EXPECT_STREQ(expanded, "SELECT n, NULL FROM t");
  sqlite3_free(expanded);
  // The raw connection has no busy time-out: a read lock still held fails it at once.
  RawDb writer(path);
  EXPECT_EQ(writer.run("INSERT INTO t VALUES(3);"), SQLITE_OK) << sqlite3_errmsg(writer.get());
}

TEST_F(KeptStatementTest, AStatementWhoseStepFailedIsFinalisedNotKept) {
  MutexLock lock(conn().mu);
  auto stmt = take_statement(conn(), "SELECT n FROM t");
  ASSERT_TRUE(stmt.has_value()) << stmt.error().text;
  return_statement(conn(), *stmt, true);
  EXPECT_TRUE(conn().kept.empty());
  EXPECT_EQ(prepared_on(conn().raw), 0u);
}

// Texts beyond the bound push out the oldest kept ones; the newest stay.
TEST_F(KeptStatementTest, KeptStatementsAreBounded) {
  MutexLock lock(conn().mu);
  const std::size_t texts = max_kept_statements + 3;
  for (std::size_t i = 0; i < texts; ++i) {
    auto stmt = take_statement(conn(), "SELECT " + std::to_string(i));
    ASSERT_TRUE(stmt.has_value()) << stmt.error().text;
    return_statement(conn(), *stmt, false);
  }
  std::vector<std::string> kept;
  for (const KeptStatement& k : conn().kept) kept.push_back(k.sql);
  std::vector<std::string> newest;
  for (std::size_t i = texts - max_kept_statements; i < texts; ++i) {
    newest.push_back("SELECT " + std::to_string(i));
  }
  EXPECT_EQ(kept, newest);
  EXPECT_EQ(prepared_on(conn().raw), max_kept_statements);
}

// The routes' texts, run over and over through the handle, are each prepared once on
// the one connection that serves them.
TEST(PoolTest, HandleKeepsOneStatementPerTextOnItsConnection) {
  TempDir dir;
  const std::string path = dir.file("data.db");
  RawDb(path).exec("CREATE TABLE activities(tid INTEGER PRIMARY KEY, name TEXT, points INTEGER);");
  Handle handle(path);
  for (std::int64_t i = 0; i < 4; ++i) {
    const std::string name = "task" + std::to_string(i);
    ASSERT_TRUE(handle.execute("INSERT INTO activities (name, points) VALUES (?,?)",
                               {std::string_view(name), i}));
    std::int64_t points = -1;
    ASSERT_TRUE(handle
                    .single_row_query("SELECT points FROM activities WHERE name=?",
                                      {std::string_view(name)})
                    .read({&points}));
    EXPECT_EQ(points, i);
    auto listing = handle.query("SELECT name FROM activities");
    ASSERT_TRUE(listing.has_value());
    std::size_t rows = 0;
    while (listing->advance()) ++rows;
    EXPECT_EQ(rows, static_cast<std::size_t>(i + 1));
  }
  EXPECT_EQ(handle.open_count(), 1u);
  EXPECT_EQ(handle.kept_statement_count(), 3u);
}

}  // namespace
}  // namespace tally::store

// The pool behind a handle: nothing opened up front, reuse of the most recently released
// connection, one connection per simultaneous operation, and at most two kept idle.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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
    raw.exec("CREATE TABLE activities(tid INTEGER PRIMARY KEY, name TEXT, points INTEGER);"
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
    raw.exec("CREATE TABLE activities(tid INTEGER PRIMARY KEY, name TEXT, points INTEGER);"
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
  auto row = handle.single_row_query("SELECT name, points FROM activities WHERE tid=?",
                                     {std::int64_t{1}});
  ASSERT_TRUE(row.read({&name, &points}).has_value());
  EXPECT_EQ(name, "walk");
  EXPECT_EQ(points, 10);
  auto none = handle.single_row_query("SELECT name, points FROM activities WHERE tid=?",
                                      {std::int64_t{2}});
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

// How a backup is restored: a different database renamed over the path. Idle
// connections still hold the old file; they must not be handed out again.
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
  ASSERT_EQ(std::rename(dir.file("restored.db").c_str(), path.c_str()), 0);

  auto listing = handle.query("SELECT name FROM activities");
  ASSERT_TRUE(listing.has_value()) << listing.error().text;
  EXPECT_EQ(mark_of(*listing), "restored");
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

}  // namespace
}  // namespace tally::store

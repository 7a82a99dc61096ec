// Cursors: rows in order, the column-count check, failures naming their column, and
// release on every path.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "store/store.hpp"
#include "temp_db.hpp"

namespace tally::store {
namespace {

using testing::RawDb;
using testing::TempDir;

class CursorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    raw.exec(
        "CREATE TABLE activities(tid INTEGER PRIMARY KEY, name TEXT, points INTEGER);"
        "INSERT INTO activities VALUES(1, 'walk', 10), (2, 'run', NULL), (3, 'swim', 30);");
  }
  TempDir dir;
  std::string path = dir.file("data.db");
  RawDb raw{path};
  Handle handle{path};
};

// The rest of a listing of tid and name, as "1walk;3swim;"; a row that does not read
// shows as "<unread>".
std::string rows_of(Cursor& cursor) {
  std::string seen;
  std::int64_t tid = 0;
  std::string name;
  while (cursor.advance()) {
    if (!cursor.read_row({&tid, &name})) return seen + "<unread>";
    seen += std::to_string(tid) + name + ";";
  }
  return seen;
}

TEST_F(CursorTest, ReadsEveryRowInOrderThenEndsAndReleasesItself) {
  auto cursor = handle.query("SELECT tid, name FROM activities WHERE tid <> ?", {std::int64_t{2}});
  ASSERT_TRUE(cursor.has_value()) << cursor.error().text;
  EXPECT_EQ(rows_of(*cursor), "1walk;3swim;");
  EXPECT_FALSE(cursor->failure().has_value());
  EXPECT_FALSE(cursor->advance());
  std::int64_t tid = 0;
  std::string name;
  auto after_end = cursor->read_row({&tid, &name});
  ASSERT_FALSE(after_end.has_value());
  EXPECT_EQ(after_end.error().code, 0);
  EXPECT_EQ(after_end.error().origin, Error::Origin::store);
  EXPECT_EQ(handle.idle_count(), 1u);
}

TEST_F(CursorTest, ColumnCountIsCheckedBeforeAnyFieldIsTouched) {
  auto cursor = handle.query("SELECT * FROM activities");
  ASSERT_TRUE(cursor.has_value());
  ASSERT_TRUE(cursor->advance());
  std::int64_t a = -1, b = -1;
  std::string t = "untouched";
  auto fewer = cursor->read_row({&a, &t});
  ASSERT_FALSE(fewer.has_value());
  EXPECT_EQ(fewer.error().text, "the row has 3 columns but 2 fields were given");
  auto more = cursor->read_row({&a, &t, &b, &b});
  ASSERT_FALSE(more.has_value());
  EXPECT_EQ(more.error().text, "the row has 3 columns but 4 fields were given");
  EXPECT_EQ(a, -1);
  EXPECT_EQ(b, -1);
  EXPECT_EQ(t, "untouched");
  // The row is still current and reads with the right count.
  ASSERT_TRUE(cursor->read_row({&a, &t, &b}).has_value());
  EXPECT_EQ(a, 1);
  EXPECT_EQ(t, "walk");
  EXPECT_EQ(b, 10);
}

TEST_F(CursorTest, ConversionFailureNamesPositionAndNameAfterEarlierFieldsAreSet) {
  auto cursor = handle.query("SELECT * FROM activities WHERE tid = 2");
  ASSERT_TRUE(cursor.has_value());
  ASSERT_TRUE(cursor->advance());
  std::int64_t tid = 0, points = -5;
  std::string name;
  auto read = cursor->read_row({&tid, &name, &points});
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().code, 0);
  EXPECT_EQ(read.error().origin, Error::Origin::store);
  EXPECT_EQ(read.error().text, "column 3 (points): cannot convert NULL into an integer");
  EXPECT_EQ(tid, 2);
  EXPECT_EQ(name, "run");
  EXPECT_EQ(points, -5);
  // A failed read leaves the cursor open on its row; the handler releases it.
  EXPECT_EQ(handle.idle_count(), 0u);
  cursor->release();
  EXPECT_EQ(handle.idle_count(), 1u);
}

TEST_F(CursorTest, ExpressionsAndAliasesHaveNoDeclaredType) {
  raw.exec("CREATE TABLE stamps(at DATETIME); INSERT INTO stamps VALUES(86400);");
  auto cursor = handle.query("SELECT at, at + 0, at AS renamed FROM stamps");
  ASSERT_TRUE(cursor.has_value());
  ASSERT_TRUE(cursor->advance());
  std::string at, sum, renamed;
  ASSERT_TRUE(cursor->read_row({&at, &sum, &renamed}).has_value());
  EXPECT_EQ(at, "1970-01-02T00:00:00Z");
  EXPECT_EQ(sum, "86400");
  // An alias keeps the column's declared type.
  EXPECT_EQ(renamed, "1970-01-02T00:00:00Z");
}

TEST_F(CursorTest, ReadBeforeAdvanceAndAfterReleaseFail) {
  auto cursor = handle.query("SELECT tid FROM activities");
  ASSERT_TRUE(cursor.has_value());
  std::int64_t tid = -1;
  EXPECT_FALSE(cursor->read_row({&tid}).has_value());
  ASSERT_TRUE(cursor->advance());
  cursor->release();
  cursor->release();
  EXPECT_FALSE(cursor->advance());
  EXPECT_FALSE(cursor->read_row({&tid}).has_value());
  EXPECT_EQ(tid, -1);
  EXPECT_EQ(handle.open_count(), 1u);
  EXPECT_EQ(handle.idle_count(), 1u);
}

TEST_F(CursorTest, DestructorAndMoveReleaseExactlyOnce) {
  {
    auto cursor = handle.query("SELECT tid FROM activities");
    ASSERT_TRUE(cursor.has_value());
    ASSERT_TRUE(cursor->advance());
    Cursor moved = std::move(*cursor);
    EXPECT_FALSE(cursor->advance());  // moved-from: inert
    EXPECT_EQ(handle.idle_count(), 0u);
    auto other = handle.query("SELECT name FROM activities");
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(handle.open_count(), 2u);
    moved = std::move(*other);  // releases the first connection
    EXPECT_EQ(handle.idle_count(), 1u);
    ASSERT_TRUE(moved.advance());
    std::string name;
    ASSERT_TRUE(moved.read_row({&name}).has_value());
    EXPECT_EQ(name, "walk");
  }
  EXPECT_EQ(handle.idle_count(), 2u);
  EXPECT_EQ(handle.open_count(), 2u);
}

TEST_F(CursorTest, QueryFailuresGiveTheConnectionBack) {
  struct Case {
    const char* sql;
    std::size_t params;
    const char* text;
  };
  const Case cases[] = {
      {"SELECT * FROM missing", 0, "no such table: missing"},
      {"SELECT nope FROM activities", 0, "no such column: nope"},
      {"SELEC 1", 0, "near \"SELEC\": syntax error"},
      {"SELECT * FROM activities WHERE tid = ?", 0,
       "the statement takes 1 parameters but 0 were given"},
      {"SELECT * FROM activities", 1, "the statement takes 0 parameters but 1 were given"},
      {"  ", 0, "the SQL text holds no statement"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto cursor = c.params == 0 ? handle.query(c.sql) : handle.query(c.sql, {std::int64_t{1}});
    ASSERT_FALSE(cursor.has_value());
    EXPECT_EQ(cursor.error().text, c.text);
    EXPECT_EQ(handle.open_count(), 1u);
    EXPECT_EQ(handle.idle_count(), 1u);
  }
}

// A listing left part-read (a client gone mid-reply) gives its statement back to the
// connection, which runs the same text next: that run starts at the first row, and the
// abandoned one holds no read that keeps writers out.
TEST_F(CursorTest, ListingAbandonedMidWayLeavesTheNextRunOfItsTextWhole) {
  const char* listing = "SELECT tid, name FROM activities";
  enum class Abandon { drop, release, assign_over };
  struct Case {
    const char* how;
    int rows_read;
    Abandon abandon;
  };
  const Case cases[] = {
      {"dropped after one row", 1, Abandon::drop},
      {"released after two rows", 2, Abandon::release},
      {"assigned over after one row", 1, Abandon::assign_over},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    {
      auto finished = handle.query("SELECT 1");  // read to its end: released
      ASSERT_TRUE(finished.has_value()) << finished.error().text;
      while (finished->advance()) {
      }
      auto cursor = handle.query(listing);
      ASSERT_TRUE(cursor.has_value()) << cursor.error().text;
      for (int i = 0; i < c.rows_read; ++i) ASSERT_TRUE(cursor->advance());
      if (c.abandon == Abandon::release) cursor->release();
      if (c.abandon == Abandon::assign_over) *cursor = std::move(*finished);
    }
    ASSERT_EQ(handle.open_count(), 1u);  // the next run is on the same connection
    // The raw connection has no busy time-out: a read still held fails it at once.
    EXPECT_EQ(raw.run("UPDATE activities SET points = points;"), SQLITE_OK)
        << sqlite3_errmsg(raw.get());

    auto next = handle.query(listing);
    ASSERT_TRUE(next.has_value()) << next.error().text;
    EXPECT_EQ(rows_of(*next), "1walk;2run;3swim;");
  }
}

}  // namespace
}  // namespace tally::store

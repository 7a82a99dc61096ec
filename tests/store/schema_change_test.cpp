// Reads on a pooled connection after another connection changed a table's columns. The
// connection still holds the old schema, and SQLite prepares the statement again for
// the new one only at its first step: every read, the first one included, must follow
// the table as it is now.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "store/store.hpp"
#include "temp_db.hpp"

namespace tally::store {
namespace {

using testing::RawDb;
using testing::TempDir;

struct Change {
  const char* name;
  const char* schema;
  const char* alter;
  const char* four_field_failure;  // what reading a row into four fields gives, or ""
};

const Change changes[] = {
    {"column added", "CREATE TABLE users(name TEXT, password TEXT, uid INTEGER, role TEXT);",
     "ALTER TABLE users ADD COLUMN extra INTEGER DEFAULT 0;",
     "the row has 5 columns but 4 fields were given"},
    {"column dropped",
     "CREATE TABLE users(name TEXT, password TEXT, uid INTEGER, role TEXT, extra INTEGER);",
     "ALTER TABLE users DROP COLUMN extra;", ""},
};

struct UserRow {
  std::string name, password, role;
  std::int64_t uid = 0;
};

// A database file with the change's users table and two users, a handle on it, and a
// connection of its own for the change.
struct UsersFile {
  explicit UsersFile(const Change& change) {
    raw.exec(std::string(change.schema) +
             "INSERT INTO users(name, password, uid, role) VALUES('ann', 'a', 1, 'r'),"
             " ('bob', 'b', 2, 'r');");
  }
  TempDir dir;
  RawDb raw{dir.file("data.db")};
  Handle handle{dir.file("data.db")};
};

// Checks a four-field read against the change's expectation, and the values on success.
void expect_four_field_read(const std::expected<void, Error>& read, const UserRow& row,
                            const Change& change, std::string_view name, std::int64_t uid) {
  if (*change.four_field_failure != '\0') {
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().text, change.four_field_failure);
    return;
  }
  ASSERT_TRUE(read.has_value()) << read.error().text;
  EXPECT_EQ(row.name, name);
  EXPECT_EQ(row.uid, uid);
}

TEST(SchemaChange, FirstListingAfterAColumnChangeReadsTheNewColumns) {
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    UsersFile file(change);
    Handle& handle = file.handle;
    {
      auto warm = handle.query("SELECT * FROM users");  // the schema is now on the connection
      ASSERT_TRUE(warm.has_value()) << warm.error().text;
      while (warm->advance()) {
      }
    }
    ASSERT_EQ(handle.kept_statement_count(), 1u);  // the listing's, prepared for the old table
    file.raw.exec(change.alter);

    for (int listing = 1; listing <= 2; ++listing) {
      SCOPED_TRACE("listing " + std::to_string(listing));
      auto cursor = handle.query("SELECT * FROM users");
      ASSERT_TRUE(cursor.has_value()) << cursor.error().text;
      const std::pair<const char*, std::int64_t> expected[] = {{"ann", 1}, {"bob", 2}};
      for (const auto& [name, uid] : expected) {
        ASSERT_TRUE(cursor->advance());
        UserRow row;
        expect_four_field_read(cursor->read_row({&row.name, &row.password, &row.uid, &row.role}),
                               row, change, name, uid);
      }
      EXPECT_FALSE(cursor->advance());
      EXPECT_FALSE(cursor->failure().has_value());
    }
    EXPECT_EQ(handle.open_count(), 1u);
    EXPECT_EQ(handle.kept_statement_count(), 1u);
  }
}

// The login lookup, on a pooled connection that read the schema before the change.
TEST(SchemaChange, FirstLookupAfterAColumnChangeReadsTheNewColumns) {
  const char* lookup = "SELECT * FROM users WHERE name=?";
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    UsersFile file(change);
    {
      auto before = file.handle.query(lookup, {"bob"});
      ASSERT_TRUE(before.has_value()) << before.error().text;
      ASSERT_TRUE(before->advance());
    }
    file.raw.exec(change.alter);

    for (int run = 1; run <= 2; ++run) {
      SCOPED_TRACE("lookup " + std::to_string(run));
      UserRow row;
      expect_four_field_read(file.handle.single_row_query(lookup, {"ann"})
                                 .read({&row.name, &row.password, &row.uid, &row.role}),
                             row, change, "ann", 1);
    }
    EXPECT_EQ(file.handle.open_count(), 1u);
  }
}

// A failure names the column as the new schema has it.
TEST(SchemaChange, ConversionFailureNamesTheColumnOfTheNewSchema) {
  TempDir dir;
  RawDb raw(dir.file("data.db"));
  raw.exec("CREATE TABLE t(a INTEGER, b TEXT); INSERT INTO t VALUES(1, 'x');");
  Handle handle(dir.file("data.db"));
  std::int64_t a = 0;
  std::string text;
  ASSERT_TRUE(handle.single_row_query("SELECT * FROM t", {}).read({&a, &text}).has_value());
  raw.exec("ALTER TABLE t RENAME COLUMN b TO renamed;");
  std::int64_t b = 0;
  auto read = handle.single_row_query("SELECT * FROM t", {}).read({&a, &b});
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().text, "column 2 (renamed): cannot convert a text into an integer");
}

// The lookup's statement is kept on the connection between calls. A table dropped under
// it fails the call, and the statement is not kept; once the table is made again, with
// other columns, the next call prepares afresh and reads them.
TEST(SchemaChange, LookupFollowsItsTableDroppedAndMadeAgain) {
  TempDir dir;
  RawDb raw(dir.file("data.db"));
  raw.exec("CREATE TABLE users(name TEXT, uid INTEGER); INSERT INTO users VALUES('ann', 1);");
  Handle handle(dir.file("data.db"));
  const char* lookup = "SELECT * FROM users WHERE name=?";
  std::string name;
  std::int64_t uid = 0;
  ASSERT_TRUE(handle.single_row_query(lookup, {"ann"}).read({&name, &uid}).has_value());
  EXPECT_EQ(handle.kept_statement_count(), 1u);

  raw.exec("DROP TABLE users;");
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("while dropped, lookup " + std::to_string(run));
    auto read = handle.single_row_query(lookup, {"ann"}).read({&name, &uid});
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().text, "no such table: users");
    EXPECT_EQ(handle.kept_statement_count(), 0u);
  }

  raw.exec(
      "CREATE TABLE users(uid INTEGER, name TEXT, role TEXT);"
      "INSERT INTO users VALUES(7, 'ann', 'admin');");
  std::string role;
  auto read = handle.single_row_query(lookup, {"ann"}).read({&uid, &name, &role});
  ASSERT_TRUE(read.has_value()) << read.error().text;
  EXPECT_EQ(uid, 7);
  EXPECT_EQ(role, "admin");
  EXPECT_EQ(handle.kept_statement_count(), 1u);
  EXPECT_EQ(handle.open_count(), 1u);
}

}  // namespace
}  // namespace tally::store

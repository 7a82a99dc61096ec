// The handle's own statements: binding, execute and single-row queries, each run on one
// leased connection, on the statement it keeps for the text.
#include <cstdint>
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
using namespace std::string_literals;

// Gives each test a fresh database file reached by two routes: the handle under test, and a raw
// SQLite connection that creates the tables, seeds rows and reads results back. A test runs a
// statement through the handle, checks the returned value or error, then looks at the stored rows
// over the raw connection, which sees only committed work and is refused a write while a lock is
// held. The open and idle counts show whether a call gave its connection back and whether later
// calls reused it.
class ExecuteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    raw.exec(
        "CREATE TABLE users(name TEXT, password TEXT, uid INTEGER, role TEXT);"
        "CREATE TABLE activities(tid INTEGER PRIMARY KEY, name TEXT UNIQUE, points INTEGER);");
  }
  // One value of SQL read through the raw connection, e.g. "typeof(name) FROM ...".
  std::string raw_value(const std::string& select) {
    // Stays null if the prepare fails, and finalizing null does nothing, so every outcome can
    // share one exit. A failed prepare or step reads as "<no row>", just like an empty result.
    sqlite3_stmt* stmt = nullptr;
    std::string out = "<no row>";
    if (sqlite3_prepare_v2(raw.get(), ("SELECT " + select).c_str(), -1, &stmt, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      auto text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      // The byte count is taken after the text, so it measures the UTF-8 form, and it keeps bytes
      // beyond an embedded zero. SQL NULL comes back as a null pointer and is shown as "<null>".
      out = text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)))
                 : "<null>";
    }
    // Also ends the read, so this connection holds no lock that would block the handle's next
    // write.
    sqlite3_finalize(stmt);
    return out;
  }

  // Order matters: the path is formed from the directory, and both connections take the path.
  // Destruction runs in reverse, so both go before the directory.
  TempDir dir;
  std::string path = dir.file("data.db");
  RawDb raw{path};
  Handle handle{path};
};

constexpr const char* insert_activity = "INSERT INTO activities(name, points) VALUES(?, ?)";

TEST_F(ExecuteTest, ExecuteBindsIntegersAndTextsAndReportsTheInsert) {
  auto first = handle.execute(insert_activity, {"walk", std::int64_t{10}});
  ASSERT_TRUE(first.has_value()) << first.error().text;
  EXPECT_EQ(first->last_insert_rowid, 1);
  EXPECT_EQ(first->changes, 1);
  // The lowest 64-bit value shows that the full width is bound; cut to 32 bits it would be stored
  // as 0.
  auto second = handle.execute(insert_activity, {"run", INT64_MIN});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->last_insert_rowid, 2);
  EXPECT_EQ(raw_value("group_concat(tid || ':' || name || ':' || points, ',') FROM activities"),
            "1:walk:10,2:run:-9223372036854775808");
  EXPECT_EQ(handle.open_count(), 1u);
}

TEST_F(ExecuteTest, TextsAreBoundWithTheirExactBytes) {
  struct Case {
    const char* label;
    std::string text;
  };
  // The s suffix keeps all three bytes of the second case; as a plain C string it would end after
  // "a".
  const Case cases[] = {
      {"empty", ""},
      {"zero byte inside", "a\0b"s},
      {"invalid UTF-8", "\xFF\xFE\xC3"},
      {"plain", "swim"},
  };
  const char* insert = "INSERT INTO users VALUES(?, 'pw', ?, 'user')";
  std::int64_t uid = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // uid doubles as the row's key, 1 to 4, so the checks below look at this case's row alone.
    ASSERT_TRUE(handle.execute(insert, {std::string_view(c.text), ++uid}).has_value());
    // SQLite's length() of a text stops at the first zero byte and counts characters. Cast to a
    // blob it counts bytes, so "a\0b" gives text:3 rather than text:1.
    EXPECT_EQ(raw_value("typeof(name) || ':' || length(CAST(name AS BLOB)) FROM users "
                        "WHERE uid = " +
                        std::to_string(uid)),
              "text:" + std::to_string(c.text.size()));
    // Read back through the store, selected by the bound text itself.
    std::string name = "untouched";
    std::int64_t found = 0;
    auto read = handle
                    .single_row_query("SELECT name, uid FROM users WHERE name = ?",
                                      {std::string_view(c.text)})
                    .read({&name, &found});
    ASSERT_TRUE(read.has_value()) << read.error().text;
    EXPECT_EQ(name, c.text);
    EXPECT_EQ(found, uid);
  }
  // A default view has no data pointer at all, which SQLite would take for NULL.
  ASSERT_TRUE(handle.execute(insert, {std::string_view{}, std::int64_t{99}}).has_value());
  // Had NULL been stored, the whole concatenation would be NULL and show as "<null>".
  EXPECT_EQ(raw_value("typeof(name) || ':' || length(name) FROM users WHERE uid = 99"), "text:0");
}

TEST_F(ExecuteTest, ParameterCountMustMatchBeforeAnythingRuns) {
  for (std::size_t given : {0u, 1u, 3u}) {
    SCOPED_TRACE(given);
    // A default-constructed expected holds a value, so a count that no branch below handles fails
    // the assertion instead of passing.
    std::expected<ExecResult, Error> result;
    if (given == 0) result = handle.execute(insert_activity, {});
    if (given == 1) result = handle.execute(insert_activity, {"walk"});
    if (given == 3) {
      result = handle.execute(insert_activity, {"walk", std::int64_t{1}, std::int64_t{2}});
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, 0);
    EXPECT_EQ(result.error().text,
              "the statement takes 2 parameters but " + std::to_string(given) + " were given");
  }
  EXPECT_EQ(raw_value("count(*) FROM activities"), "0");
  std::string a, b, d;
  std::int64_t c = 0;
  // The query itself returns no error; a binding failure surfaces in read. Four fields match the
  // four columns of users, so only the parameter count can be at fault.
  auto read =
      handle.single_row_query("SELECT * FROM users WHERE name = ?", {}).read({&a, &b, &c, &d});
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().text, "the statement takes 1 parameters but 0 were given");
  EXPECT_EQ(handle.idle_count(), 1u);
}

// One text called again and again on the connection's kept statement: each call finds
// exactly what its own parameters select, whatever the call before bound or failed on.
TEST_F(ExecuteTest, EachCallOfATextSeesOnlyItsOwnParameters) {
  raw.exec("INSERT INTO users VALUES('ann', 'a', 1, 'r'), ('bob', 'b', 2, 'r');");
  const char* lookup = "SELECT name, uid FROM users WHERE name = ?";
  struct Case {
    std::vector<Param> params;
    const char* found;  // "name uid", or the failure's text
  };
  // The order matters: the empty list follows a successful "ann", so a leftover binding would find
  // ann again. The integer 1 is compared as the text '1' because name is a TEXT column, and
  // matches nobody. The last call repeats the first after the failures and misses.
  const Case calls[] = {
      {{"ann"}, "ann 1"},
      {{}, "the statement takes 1 parameters but 0 were given"},
      {{"bob"}, "bob 2"},
      {{"bob", "ann"}, "the statement takes 1 parameters but 2 were given"},
      {{""}, "no row matches"},
      {{std::int64_t{1}}, "no row matches"},
      {{"ann"}, "ann 1"},
  };
  for (const Case& c : calls) {
    SCOPED_TRACE("call " + std::to_string(&c - calls + 1));
    std::string name;
    std::int64_t uid = 0;
    OneRow row = c.params.empty() ? handle.single_row_query(lookup, {})
                 : c.params.size() == 1
                     ? handle.single_row_query(lookup, {c.params[0]})
                     : handle.single_row_query(lookup, {c.params[0], c.params[1]});
    auto read = row.read({&name, &uid});
    const std::string found = read ? name + " " + std::to_string(uid) : read.error().text;
    EXPECT_EQ(found, c.found);
  }
  EXPECT_EQ(handle.open_count(), 1u);
  // Seven calls, two of them refused, still leave one statement for the one text.
  EXPECT_EQ(handle.kept_statement_count(), 1u);
}

TEST_F(ExecuteTest, FailedExecuteIsSQLitesFailureAndTheConnectionServesAgain) {
  ASSERT_TRUE(handle.execute(insert_activity, {"walk", std::int64_t{1}}).has_value());
  auto dup = handle.execute(insert_activity, {"walk", std::int64_t{2}});
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().code, SQLITE_CONSTRAINT);
  EXPECT_EQ(dup.error().extended_code, SQLITE_CONSTRAINT_UNIQUE);
  EXPECT_EQ(dup.error().text, "UNIQUE constraint failed: activities.name");
  EXPECT_EQ(handle.idle_count(), 1u);
  // Runs the same text straight after the failed step. The listing below then shows walk1
  // unchanged and no trace of the duplicate's 2.
  auto next = handle.execute(insert_activity, {"run", std::int64_t{3}});
  ASSERT_TRUE(next.has_value()) << next.error().text;
  EXPECT_EQ(raw_value("group_concat(name || points) FROM activities"), "walk1,run3");
}

// A step that gives a row leaves the statement running, and with it its transaction:
// a shared lock that keeps every writer out, or an insert that is never committed.
TEST_F(ExecuteTest, ExecuteThatGivesARowLeavesNoTransactionOpen) {
  raw.exec("INSERT INTO activities(name, points) VALUES('walk', 1), ('run', 2);");
  struct Case {
    const char* sql;
    const char* rows_after;  // the activities as another connection sees them
    std::int64_t changes;
  };
  // Both statements give a row on their first step, but only the insert changes anything.
  const Case cases[] = {
      {"SELECT name FROM activities", "walk,run", 0},
      {"INSERT INTO activities(name, points) VALUES('swim', 3) RETURNING tid", "walk,run,swim", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto run = handle.execute(c.sql, {});
    ASSERT_TRUE(run.has_value()) << run.error().text;
    EXPECT_EQ(run->changes, c.changes);
    // The inner ORDER BY fixes the order in which the names are joined. "swim" appears here only
    // if the insert was committed.
    EXPECT_EQ(raw_value("group_concat(name) FROM (SELECT name FROM activities ORDER BY tid)"),
              c.rows_after);
    // The raw connection has no busy time-out: any lock still held shows at once.
    EXPECT_EQ(raw.run("UPDATE activities SET points = points + 1;"), SQLITE_OK)
        << sqlite3_errmsg(raw.get());
  }
}

TEST_F(ExecuteTest, SingleRowQueryReadsOnlyTheFirstRowAndReleasesOnEveryPath) {
  // Two rows named ann show which one is read, and bob's NULL uid makes the conversion fail.
  raw.exec(
      "INSERT INTO users VALUES('ann', 'first', 1, 'admin'), ('ann', 'second', 2, 'user'),"
      "('bob', 'pw', NULL, 'user');");
  auto lookup = [&](std::string_view name) {
    return handle.single_row_query("SELECT * FROM users WHERE name = ?", {name});
  };
  std::string name, password, role;
  std::int64_t uid = 0;

  auto found = lookup("ann").read({&name, &password, &uid, &role});
  ASSERT_TRUE(found.has_value()) << found.error().text;
  EXPECT_EQ(password, "first");
  EXPECT_EQ(uid, 1);
  EXPECT_EQ(handle.idle_count(), 1u);
  // Only the first row was read: its read lock is gone, so a writer gets through at once.
  EXPECT_EQ(raw.run("INSERT INTO users VALUES('cy', 'pw', 3, 'user');"), SQLITE_OK);

  auto missing = lookup("nobody").read({&name, &password, &uid, &role});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, "no row matches");
  EXPECT_EQ(handle.idle_count(), 1u);

  auto bad = lookup("bob").read({&name, &password, &uid, &role});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text, "column 3 (uid): cannot convert NULL into an integer");
  EXPECT_EQ(handle.idle_count(), 1u);

  auto wrong_count = lookup("ann").read({&name});
  ASSERT_FALSE(wrong_count.has_value());
  EXPECT_EQ(handle.idle_count(), 1u);

  {
    // The row holds its connection from creation, before any read, so the idle count drops to 0
    // until the scope ends.
    OneRow unread = lookup("ann");
    EXPECT_EQ(handle.idle_count(), 0u);
  }
  EXPECT_EQ(handle.idle_count(), 1u);
  EXPECT_EQ(handle.open_count(), 1u);
}

TEST_F(ExecuteTest, InsertsRunOnSeveralThreadsAtOnce) {
  constexpr int threads = 4;
  constexpr int per_thread = 25;
  std::vector<std::thread> workers;
  std::atomic<int> failures{0};
  for (int t = 0; t < threads; ++t) {
    // t is copied because the loop changes it while workers run; the rest is shared by reference
    // and outlives them, thanks to the joins below.
    workers.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        std::string name = "u" + std::to_string(t) + "-" + std::to_string(i);
        if (!handle.execute("INSERT INTO users VALUES(?, 'pw', ?, 'user')",
                            {std::string_view(name), std::int64_t{t}})) {
          ++failures;
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures.load(), 0);
  // Names run from u0-0 to u3-24, all different, so 4 times 25 inserts must give 100 distinct
  // names.
  EXPECT_EQ(raw_value("count(DISTINCT name) FROM users"), std::to_string(threads * per_thread));
  // Four workers have to share at most two connections.
  EXPECT_LE(handle.open_count(), 2u);
}

}  // namespace
}  // namespace tally::store

// The table contract that check applies: each case changes what init makes, in a
// database in memory, and gives the exact lines check would print for it, in the order
// it prints them.
#include <string>

#include <gtest/gtest.h>

#include "admin/contract.hpp"
#include "admin/schema.hpp"
#include "admin/sqlite.hpp"

namespace tally::admin {
namespace {

// A change may drop, re-create, alter or fill the tables the schema made, and the later inspection
// sees only the resulting database.
TEST(AdminContract, ProblemsOfEachSmallDatabase) {
  struct Case {
    const char* label;
    const char* change;  // run after the schema
    // An empty list means that the contract holds. Order is part of the expectation, since the
    // whole list is compared.
    Problems want;
  };
  // In the WITHOUT ROWID case the rows are kept in key order, so (1, 1) comes before (1, 2)
  // although it is inserted second; the NULL is therefore reported at row 2. The x'01' case works
  // because INTEGER affinity leaves a blob unconverted.
  const Case cases[] = {
      {"what init makes", "", {}},
      {"the task id declared in lower case",
       "DROP TABLE activities;"
       "CREATE TABLE activities (tid integer primary key, name TEXT, points INTEGER);",
       {}},
      {"the task id one of two key columns",
       "DROP TABLE activities;"
       "CREATE TABLE activities (tid INTEGER, name TEXT, points INTEGER, "
       "PRIMARY KEY (tid, name));",
       {"table activities, column 1 tid: not INTEGER PRIMARY KEY, so addTask leaves it NULL: "
        "getTasks answers 404"}},
      {"no column of the name the lookup uses",
       "DROP TABLE users; CREATE TABLE users (login TEXT, password TEXT, uid INTEGER, role TEXT);",
       {"table users, column 1 login: the service expects name here: login answers 500"}},
      {"a column fewer, whose rows are then not read",
       "DROP TABLE users; CREATE TABLE users (name TEXT, password TEXT, uid INTEGER);"
       "INSERT INTO users VALUES ('ann', NULL, NULL);",
       {"table users has 3 columns, the service reads 4: login answers 404 once the table has "
        "a row"}},
      {"bytes in an integer column",
       "INSERT INTO activities VALUES (1, 'walk', x'01');",
       {"table activities, column 3 points: bytes that is not an integer in 1 row (first rowid "
        "1): getTasks answers 404"}},
      {"a NULL password",
       "INSERT INTO users VALUES ('ann', NULL, 1, 'user');",
       {"table users, column 2 password: NULL in 1 row (first rowid 1): login answers 404 for "
        "those users"}},
      {"a table without row ids names the row by its place",
       "DROP TABLE history;"
       "CREATE TABLE history (uid INTEGER, taskid INTEGER, time TEXT, pointsGained INTEGER, "
       "PRIMARY KEY (uid, taskid)) WITHOUT ROWID;"
       "INSERT INTO history VALUES (1, 2, 't', NULL), (1, 1, 't', 5);",
       {"table history, column 4 pointsGained: NULL in 1 row (first row 2): getHistory answers "
        "404"}},
      {"structure before rows, whichever table comes first",
       "ALTER TABLE activities ADD COLUMN x;"
       "INSERT INTO users VALUES ('ann', 'pw', 1, NULL);",
       {"table activities has 4 columns, the service reads 3: getTasks answers 404 once the "
        "table has a row",
        "table users, column 4 role: NULL in 1 row (first rowid 1): login answers 404 for those "
        "users"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each open of ":memory:" makes a new, empty database that lasts as long as its connection. A
    // table dropped in one case is thus back in the next, and the steps below must share this
    // handle.
    auto db = open_db(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db.has_value()) << db.error();
    // The schema has to come first in the script, because the changes drop or alter tables that it
    // creates.
    auto made = exec(db->get(), std::string(kSchema) + c.change);
    ASSERT_TRUE(made.has_value()) << made.error();
    auto found = all_problems(db->get());
    // A failed ASSERT leaves the whole test, so later cases do not run, while a mismatch in the
    // EXPECT below lets them go on.
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(*found, c.want);
  }
}

}  // namespace
}  // namespace tally::admin

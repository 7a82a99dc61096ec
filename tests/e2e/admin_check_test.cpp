// The real tally-admin binary: check, which names what would make tallyd answer 404 or 500.
#include <string>

#include "admin_fixture.hpp"

namespace tally::testing::admin {
namespace {

// The first pass runs init alone, the second with --demo, so check is held to an empty schema as
// well as to one with rows.
TEST_F(AdminTest, CheckPassesWhatInitMakes) {
  for (const char* demo : {"", "--demo"}) {
    SCOPED_TRACE(demo);
    // Without this the second init would meet the database of the first pass instead of making its
    // own.
    fs::remove_all(work_ / "database");
    ASSERT_EQ(run(*demo ? std::vector<std::string>{"init", demo} : std::vector<std::string>{"init"})
                  .status,
              0);
    // expect_ok also wants status 0 and an empty standard error, and the text is compared whole,
    // so a passing check prints this one line, without the tally-admin prefix.
    expect_ok(run({"check"}), "no problems found in ./database/data.db\n");
  }
}

// Builds each faulty database from plain SQL, runs check on it and compares the whole output, so
// the wording, the order of the problems and the final count are all fixed here. Problems of one
// kind in one column share a line: a NULL taskid in rows 1 and 3 gives "NULL in 2 rows (first
// rowid 1)".
TEST_F(AdminTest, CheckNamesEachProblemAndHowTheServiceAnswers) {
  const struct {
    const char* what;
    // Run by make_db without tally-admin, so a case can leave a table out or declare it in a way
    // init would not.
    std::string sql;
    // End each problem with a newline, the last one too: the loop counts newlines to get the
    // expected total.
    std::string out;  // the problem lines, before the count
  } cases[] = {
      {"a missing table", kUsers + kActivities,
       "table history is missing: getHistory answers 500, completeTask 304\n"},
      {"no users table", kActivities + kHistory, "table users is missing: login answers 500\n"},
      {"a column more",
       kUsers + kHistory +
           "CREATE TABLE activities (tid INTEGER PRIMARY KEY, name TEXT, points INTEGER, x);",
       "table activities has 4 columns, the service reads 3: getTasks answers 404 once the table "
       "has a row\n"},
      {"a named column renamed",
       kUsers + kActivities +
           "CREATE TABLE history (uid INTEGER, taskid INTEGER, at TEXT, pointsGained INTEGER);",
       "table history, column 3 at: the service expects time here: completeTask answers 304\n"},
      {"the lookup column elsewhere",
       kActivities + kHistory +
           "CREATE TABLE users (login TEXT, password TEXT, uid INTEGER, name TEXT);",
       "table users, column 1 login: the service expects name here: login reads the columns into "
       "the wrong fields\n"},
      {"an integer column declared as time",
       kUsers + kActivities +
           "CREATE TABLE history (uid INTEGER, taskid INTEGER, time TEXT, pointsGained DATETIME);",
       "table history, column 4 pointsGained: declared DATETIME, which no integer field reads: "
       "getHistory answers 404 once the table has a row\n"},
      {"an integer column declared boolean",
       kActivities + kHistory +
           "CREATE TABLE users (name TEXT, password TEXT, uid Boolean, role TEXT);",
       "table users, column 3 uid: declared Boolean, which no integer field reads: login answers "
       "404 once the table has a row\n"},
      {"a task id SQLite does not assign",
       kUsers + kHistory +
           "CREATE TABLE activities (tid INT PRIMARY KEY, name TEXT, points INTEGER);",
       "table activities, column 1 tid: not INTEGER PRIMARY KEY, so addTask leaves it NULL: "
       "getTasks answers 404\n"},
      {"unreadable rows",
       kUsers + kActivities + kHistory +
           "INSERT INTO history VALUES (1, NULL, 't', 1), (1, 2, NULL, 1), (1, NULL, 't', 1);"
           "INSERT INTO activities VALUES (1, 'a', 'ten'), (2, 'b', 2.5), (3, 'c', 5.0), "
           "(4, 'd', '+42');"
           "INSERT INTO users VALUES ('u', 'p', 1, NULL);",
       "table users, column 4 role: NULL in 1 row (first rowid 1): login answers 404 for those "
       "users\n"
       "table activities, column 3 points: a real that is not an integer in 1 row (first rowid 2): "
       "getTasks answers 404\n"
       "table activities, column 3 points: a text that is not an integer in 1 row (first rowid 1): "
       "getTasks answers 404\n"
       "table history, column 2 taskid: NULL in 2 rows (first rowid 1): getHistory answers 404\n"
       "table history, column 3 time: NULL in 1 row (first rowid 2): getHistory answers 404\n"},
      {"a hash beyond the cost bound",
       kUsers + kActivities + kHistory +
           "INSERT INTO users VALUES ('slow', '$6$rounds=3000000$salt$"
           "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
           "', 1, 'user'), ('fine', 'plain', 2, 'user');",
       "table users, rowid 1 (slow): a password hash beyond the cost bound: login as slow answers "
       "404 until: tally-admin set-password slow\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases create tables of the same names, so a file left from the case before would make
    // CREATE TABLE fail.
    fs::remove_all(work_ / "database");
    make_db(c.sql);
    // Taken after make_db has closed its connection and before check runs, so that a difference
    // later can come only from check.
    const std::string before = read_file(default_db());
    const Outcome r = run({"check"});
    // Finding a problem is a failing exit status, though the report itself goes to standard output
    // and standard error stays empty.
    EXPECT_EQ(r.status, 1);
    // One newline, as for the missing table, gives "1 problem found"; the five of the unreadable
    // rows give "5 problems found".
    const auto lines = std::count(c.out.begin(), c.out.end(), '\n');
    // The count line goes through prefixed together with the problems, so it carries the prefix
    // too, unlike the line of a check that finds nothing.
    EXPECT_EQ(r.out,
              prefixed(c.out + std::to_string(lines) + (lines == 1 ? " problem" : " problems") +
                       " found in ./database/data.db\n"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(default_db()), before) << "check changes nothing";
  }
}

TEST_F(AdminTest, CheckSaysAFileThatIsNoDatabaseFailsEveryRoute) {
  // make_db is not used here, so the directory has to be made first; the stream is a temporary,
  // closed and flushed at the end of its statement, before check opens the file.
  fs::create_directories(work_ / "database");
  std::ofstream(default_db()) << "not a database, just some text of sufficient length........";
  const Outcome r = run({"check"});
  EXPECT_EQ(r.status, 1);
  // A file that cannot be read as a database ends in this single line, with no count after it.
  EXPECT_EQ(r.out,
            "tally-admin: cannot read ./database/data.db: file is not a database: every route "
            "answers 500 or 304\n");
}

}  // namespace
}  // namespace tally::testing::admin

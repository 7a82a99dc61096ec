// The real tally-admin binary: init, add-user, the command line and the schema.
#include <string>
#include <vector>

#include "admin_fixture.hpp"

namespace tally::testing::admin {
namespace {

// Runs tally-admin with run() and compares its exit status, standard output and standard error
// with the expected text, then reads the database file to see what the command really stored.
// Commands meet only through files under work_, so a test that needs a database runs init first,
// and a loop that needs a fresh one removes the directory before each case. The last test also
// starts tallyd to check its command line. The constant begins with a newline because a blank line
// stands between the reason for a refusal and the usage.
constexpr std::string_view kUsageStart =
    "\nusage: tally-admin init [--demo] [--journal wal|delete] [--db PATH]\n";

TEST_F(AdminTest, InitCreatesTheThreeEmptyTables) {
  expect_ok(run({"init"}), "created database: ./database/data.db\njournal mode: wal\n");
  const fs::path db = default_db();
  ASSERT_TRUE(fs::is_regular_file(db));

  // sqlite_schema also lists indexes, views and triggers, so this equality rules out extra objects
  // as well as missing tables. Sorting by name keeps the result independent of the order of
  // creation.
  EXPECT_EQ(query(db, "SELECT name FROM sqlite_schema ORDER BY name"),
            (Rows{"activities", "history", "users"}));
  // Each expected row is one string with its columns joined by "|". The last number counts from 1
  // within the primary key and is 0 outside it, so "tid|INTEGER|1" is the key and "uid|INTEGER|0"
  // in users is a plain column.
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
    // Ordering by cid gives the columns in declared order, so two swapped columns fail here even
    // when their names and types are right.
    EXPECT_EQ(query(db, std::string("SELECT name, type, pk FROM pragma_table_info('") + t.table +
                            "') ORDER BY cid"),
              t.columns);
    EXPECT_EQ(query(db, std::string("SELECT count(*) FROM ") + t.table), Rows{"0"});
  }
}

TEST_F(AdminTest, InitDemoAddsTasksAndAHashedDemoUser) {
  expect_ok(run({"init", "--demo"}),
            "created database: ./database/data.db\n"
            "journal mode: wal\n"
            "added task 1: Wash the dishes (10 points)\n"
            "added task 2: Take out the trash (5 points)\n"
            "added task 3: Water the plants (3 points)\n"
            "added user demo (uid 1)\n"
            "demo login: name \"demo\", password \"demo\"\n");
  const fs::path db = default_db();
  EXPECT_EQ(query(db, "SELECT * FROM activities"), kDemoTasks);
  EXPECT_EQ(query(db, "SELECT name, uid, role FROM users"), Rows{"demo|1|user"});
  const Rows hash = query(db, "SELECT password FROM users");
  // Must stop the test on failure, because hash[0] below would read past the end of an empty
  // result.
  ASSERT_EQ(hash.size(), 1u);
  // "$y$" is the prefix of a yescrypt hash. The salt makes the rest unpredictable, so the next
  // check verifies the password against the hash instead of comparing text.
  EXPECT_TRUE(hash[0].starts_with("$y$")) << hash[0];
  EXPECT_TRUE(hash_verifies(hash[0], "demo"));
  EXPECT_EQ(query(db, "SELECT count(*) FROM history"), Rows{"0"});
}

TEST_F(AdminTest, InitOnAnExistingDatabaseChangesNothing) {
  ASSERT_EQ(run({"init", "--demo"}).status, 0);
  // Comparing the bytes of the file catches any rewrite, even one that leaves the rows the same.
  const std::string before = read_file(default_db());
  // The second case matters most: --demo on an existing database must not add the tasks or the
  // user a second time.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"init"}, std::vector<std::string>{"init", "--demo"}}) {
    SCOPED_TRACE(args.back());
    expect_ok(run(args), "database already exists: ./database/data.db\n");
    EXPECT_EQ(read_file(default_db()), before);
  }
}

TEST_F(AdminTest, AddUserStoresAHashOfTheFirstStdinLineAndTheNextUid) {
  ASSERT_EQ(run({"init"}).status, 0);
  // The password is the first input line without its newline. The second line is there to show
  // that later input does not end up in the hash.
  expect_ok(run({"add-user", "alice", "--role", "admin"}, "s3cret pass\nsecond line\n"),
            "added user alice (uid 1)\n");
  expect_ok(run({"add-user", "bob", "--role", "user", "--uid", "40"}, "no newline"),
            "added user bob (uid 40)\n");
  // With no --uid the next one is the highest in use plus one: the table holds 1 and 40, so carol
  // gets 41 and not the free 2.
  expect_ok(run({"add-user", "carol", "--role", "user"}, "c\n"), "added user carol (uid 41)\n");

  const fs::path db = default_db();
  EXPECT_EQ(query(db, "SELECT name, uid, role FROM users"),
            (Rows{"alice|1|admin", "bob|40|user", "carol|41|user"}));
  const Rows hashes = query(db, "SELECT password FROM users");
  ASSERT_EQ(hashes.size(), 3u);
  for (const auto& h : hashes) EXPECT_TRUE(h.starts_with("$y$")) << h;
  EXPECT_TRUE(hash_verifies(hashes[0], "s3cret pass"));
  // The counterpart of the line above: a hash that took in the line ending would pass here, and a
  // login typed without it would fail.
  EXPECT_FALSE(hash_verifies(hashes[0], "s3cret pass\n"));
  // Input that ends without a newline still counts as a full line.
  EXPECT_TRUE(hash_verifies(hashes[1], "no newline"));
  EXPECT_TRUE(hash_verifies(hashes[2], "c"));
}

TEST_F(AdminTest, AddUserRefusesATakenName) {
  ASSERT_EQ(run({"init", "--demo"}).status, 0);
  const Rows before = query(default_db(), "SELECT * FROM users");
  // The role and password differ from those of the stored demo user, so an add-user that overwrote
  // the row would show up in the comparison below, which covers every column.
  expect_failure(run({"add-user", "demo", "--role", "admin"}, "other\n"),
                 "tally-admin: user already exists: demo\n");
  EXPECT_EQ(query(default_db(), "SELECT * FROM users"), before);
}

TEST_F(AdminTest, AddUserRefusesAMissingOrEmptyPassword) {
  ASSERT_EQ(run({"init"}).status, 0);
  // Input that ends before any line and a line with nothing in it are two separate mistakes with
  // separate messages.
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
  // Checked once after both refusals, since neither may leave a row behind.
  EXPECT_EQ(query(default_db(), "SELECT count(*) FROM users"), Rows{"0"});
}

// There is no init here on purpose. SQLite can create a missing file when it opens one, so the
// test also checks that not even the directory appears.
TEST_F(AdminTest, AddUserNeedsAnExistingDatabase) {
  expect_failure(run({"add-user", "alice", "--role", "user"}, "pw\n"),
                 "tally-admin: no database at ./database/data.db (create it with: tally-admin "
                 "init)\n");
  EXPECT_FALSE(fs::exists(work_ / "database"));
}

TEST_F(AdminTest, DbOptionChoosesTheFileAndMakesItsDirectories) {
  // Neither nested nor nested/dir exists yet, so init has to make both levels. The path is printed
  // as it was given, without the "./" of the default one.
  expect_ok(run({"init", "--db", "nested/dir/x.db"}),
            "created database: nested/dir/x.db\njournal mode: wal\n");
  expect_ok(run({"add-user", "alice", "--role", "user", "--db", "nested/dir/x.db"}, "pw\n"),
            "added user alice (uid 1)\n");
  EXPECT_EQ(query(work_ / "nested/dir/x.db", "SELECT name, uid FROM users"), Rows{"alice|1"});
  // Both commands must have used --db; one that fell back to the default path would have left or
  // needed this directory.
  EXPECT_FALSE(fs::exists(work_ / "database"));
}

TEST_F(AdminTest, BadArgumentsGiveTheUsageAndStatus2) {
  // An option is judged per command: --role is known to add-user but unknown to init and
  // set-password. A number must be valid to its last character, so "12x" is refused and not read
  // as 12. For an empty --uid the reason ends in "not: " with nothing after the space.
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
      {{"init", "--journal", "off"}, "--journal needs wal or delete, not: off"},
      {{"init", "--journal"}, "--journal needs a value"},
      {{"check", "--demo"}, "unknown option: --demo"},
      {{"list-users", "alice"}, "unexpected argument: alice"},
      {{"set-password"}, "set-password needs a NAME"},
      {{"set-password", "alice", "--role", "user"}, "unknown option: --role"},
      {{"remove-user"}, "remove-user needs a NAME"},
      {{"backup"}, "backup needs a FILE"},
      {{"restore", "a.db", "b.db"}, "unexpected argument: b.db"},
      {{"hash-passwords", "--db"}, "--db needs a value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // Every case gets a password on standard input, so a missing password can never be the cause
    // of the failure.
    const Outcome r = run(c.args, "pw\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    const std::string first_line = std::string("tally-admin: ") + c.reason + "\n";
    EXPECT_TRUE(r.err.starts_with(first_line)) << r.err;
    // Compares just the start of the usage, right after the reason line, so a usage line added for
    // another command does not break this test.
    EXPECT_EQ(r.err.substr(first_line.size(), kUsageStart.size()), kUsageStart);
  }
  // All cases ran in the same directory, so one look at the end covers them all: a stray database,
  // backup or directory from any of them would be found here.
  EXPECT_TRUE(fs::is_empty(work_)) << "a refused command must not touch the disk";
}

TEST_F(AdminTest, InitJournalOptionChoosesTheFilesMode) {
  const struct {
    std::vector<std::string> args;
    const char* mode;
  } cases[] = {
      {{"init"}, "wal"},
      {{"init", "--journal", "wal"}, "wal"},
      {{"init", "--journal", "delete"}, "delete"},
      {{"init", "--demo", "--journal", "delete"}, "delete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    // Without this the second case would find the database of the first, and init would report
    // that it exists without choosing a mode.
    fs::remove_all(work_ / "database");
    const Outcome r = run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    // Compares the start only, because --demo prints further lines about its tasks and user after
    // the journal mode.
    EXPECT_TRUE(r.out.starts_with(
        std::string("created database: ./database/data.db\njournal mode: ") + c.mode + "\n"))
        << r.out;
    // Asks the file itself, not the printed message. WAL mode is recorded in the database file, so
    // a connection opened later still reports it.
    EXPECT_EQ(query(default_db(), "PRAGMA journal_mode"), Rows{c.mode});
  }
}

// tallyd opens the file with create, so a tallyd started first leaves a 0-byte file;
// init used to call that an existing database and leave it without tables.
TEST_F(AdminTest, InitFillsAFileThatHoldsNoTables) {
  const struct {
    const char* what;
    std::string sql;  // run on the file before init; "" leaves 0 bytes
  } cases[] = {
      {"an empty file", ""},
      {"a database whose only table was dropped", "CREATE TABLE x (a); DROP TABLE x;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(work_ / "database");
    fs::create_directories(work_ / "database");
    // Makes a file of 0 bytes and closes it before anything else opens it.
    std::ofstream(default_db()).close();
    // Creating and dropping a table leaves a real SQLite file that has bytes but no tables.
    // Together with the empty file this shows that init goes by the tables and not by the size.
    if (!c.sql.empty()) execute(default_db(), c.sql);
    const Outcome r = run({"init", "--demo"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The message says "created" although the file was there before, as it does for a new one.
    EXPECT_TRUE(r.out.starts_with("created database: ./database/data.db\n")) << r.out;
    EXPECT_EQ(query(default_db(), "SELECT name FROM activities"),
              (Rows{"Wash the dishes", "Take out the trash", "Water the plants"}));
    EXPECT_EQ(query(default_db(), "SELECT name, uid FROM users"), Rows{"demo|1"});
    EXPECT_EQ(query(default_db(), "PRAGMA journal_mode"), Rows{"wal"});
  }
}

TEST_F(AdminTest, InitRefusesTablesThatDifferAndChangesNothing) {
  const std::string refused =
      "tally-admin: ./database/data.db holds tables that differ from the schema; nothing was "
      "changed:\n";
  // Columns are compared by position, counting from 1, and on their whole declaration. Swapping
  // password and uid therefore gives two lines, for columns 2 and 3, while name and role still
  // match. "name TEXT NOT NULL" differs from "name TEXT" although the type is the same.
  const struct {
    const char* what;
    std::string sql;
    std::string err;  // after the first line
  } cases[] = {
      {"one table only", kUsers, "  table activities is missing\n  table history is missing\n"},
      {"a column of another type",
       kUsers + kHistory +
           "CREATE TABLE activities (tid INTEGER PRIMARY KEY, name TEXT, points TEXT);",
       "  table activities, column 3: \"points TEXT\", the schema has \"points INTEGER\"\n"},
      {"a column more",
       kUsers + kActivities +
           "CREATE TABLE history (uid INTEGER, taskid INTEGER, time TEXT, pointsGained INTEGER, "
           "note TEXT);",
       "  table history, column 5: \"note TEXT\" is not in the schema\n"},
      {"a column fewer",
       kActivities + kHistory + "CREATE TABLE users (name TEXT, password TEXT, uid INTEGER);",
       "  table users, column 4: missing, the schema has \"role TEXT\"\n"},
      {"columns in another order",
       kActivities + kHistory +
           "CREATE TABLE users (name TEXT, uid INTEGER, password TEXT, role TEXT);",
       "  table users, column 2: \"uid INTEGER\", the schema has \"password TEXT\"\n"
       "  table users, column 3: \"password TEXT\", the schema has \"uid INTEGER\"\n"},
      {"a constraint more",
       kUsers + kHistory +
           "CREATE TABLE activities (tid INTEGER PRIMARY KEY, name TEXT NOT NULL, points INTEGER "
           "DEFAULT 0);",
       "  table activities, column 2: \"name TEXT NOT NULL\", the schema has \"name TEXT\"\n"
       "  table activities, column 3: \"points INTEGER DEFAULT 0\", the schema has \"points "
       "INTEGER\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(work_ / "database");
    // Every case has a users table with a name column, so this insert works in all of them. The
    // row gives init something to lose if it replaced the tables.
    make_db(c.sql + "INSERT INTO users (name) VALUES ('kept');");
    const std::string before = read_file(default_db());
    // The empty string stands for no option. It is not passed on, since an empty argument would be
    // one more argument on the command line.
    for (const char* demo : {"", "--demo"}) {
      std::vector<std::string> args{"init"};
      if (*demo) args.push_back(demo);
      expect_failure(run(args), refused + prefixed(c.err));
      // Read after each attempt, so a change made by plain init is not blamed on --demo.
      EXPECT_EQ(read_file(default_db()), before);
    }
  }
}

TEST_F(AdminTest, InitRefusesAFileThatIsNotADatabase) {
  fs::create_directories(work_ / "database");
  // The temporary stream is closed at the end of this statement, so the text is on file before it
  // is read back and before init runs.
  std::ofstream(default_db()) << "not a database, just some text of sufficient length........";
  const std::string before = read_file(default_db());
  expect_failure(run({"init"}),
                 "tally-admin: cannot read ./database/data.db: file is not a database\n");
  EXPECT_EQ(read_file(default_db()), before);
}

TEST_F(AdminTest, HelpNamesEverySubcommand) {
  const Outcome r = run({"--help"});
  ASSERT_EQ(r.status, 0);
  for (const char* command : {"init", "add-user", "set-password", "remove-user", "list-users",
                              "hash-passwords", "backup", "restore", "check", "schema"}) {
    SCOPED_TRACE(command);
    const std::string usage = std::string("tally-admin ") + command;
    const auto at = r.out.find(usage);
    // Has to end the test on failure, because the next line uses the position as an index.
    ASSERT_NE(at, std::string::npos) << "usage line";
    // The name must end here, so a longer command that merely begins with the same letters does
    // not count. Were the usage the very end of the output, the index would equal the size, which
    // a string answers with a zero character.
    EXPECT_TRUE(r.out[at + usage.size()] == ' ' || r.out[at + usage.size()] == '\n');
    // The leading newline ties the match to the start of a line, so the usage lines, which have
    // "tally-admin" before the name, cannot satisfy it.
    EXPECT_NE(r.out.find(std::string("\n") + command + " "), std::string::npos) << "description";
  }
}

TEST_F(AdminTest, SchemaIsTheSourceFile) {
  const std::string file = schema_text();
  // An empty text would match a program that prints nothing, so the comparison below needs this
  // first.
  ASSERT_FALSE(file.empty());
  expect_ok(run({"schema"}), file);
}

// tallyd --help started the server; neither program said its version.
TEST_F(AdminTest, HelpAndVersionForBothPrograms) {
  // One constant for both programs, so they have to report the same version.
  const std::string version = "0.1.0";
  expect_ok(run({"--version"}), "tally-admin " + version + "\n");
  for (const char* arg : {"--help", "-h", "--version", "--bogus"}) {
    SCOPED_TRACE(arg);
    ChildOptions options = child_options(tallyd_program, std::nullopt, {arg});
    options.env["TALLY_MODE"] = "release";
    Child tallyd(options);
    // A tallyd that ignored the argument would serve until stopped. The limit turns that into an
    // empty status, which must be ruled out before *status is read.
    const auto status = tallyd.wait_exit(std::chrono::seconds(5));
    ASSERT_TRUE(status) << "tallyd went on to serve";
    const std::string usage = "usage: tallyd [--help | --version]\n";
    // The string_view makes this compare characters; == on two plain char pointers would compare
    // addresses.
    if (std::string_view(arg) == "--version") {
      EXPECT_EQ(*status, 0);
      EXPECT_EQ(tallyd.stdout_text(), "tallyd " + version + "\n");
    } else if (std::string_view(arg) == "--bogus") {
      EXPECT_EQ(*status, 2);
      EXPECT_EQ(tallyd.stdout_text(), "");
      EXPECT_TRUE(
          tallyd.stderr_text().starts_with("tallyd: unexpected argument: --bogus\n\n" + usage))
          << tallyd.stderr_text();
    } else {
      EXPECT_EQ(*status, 0);
      EXPECT_TRUE(tallyd.stdout_text().starts_with(usage)) << tallyd.stdout_text();
    }
    EXPECT_FALSE(fs::exists(work_ / "database")) << "tallyd opened its database";
  }
}

}  // namespace
}  // namespace tally::testing::admin

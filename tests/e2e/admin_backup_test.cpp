// The real tally-admin binary: backup and restore.
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "admin_fixture.hpp"

namespace tally::testing::admin {
namespace {

// Runs the admin program in a scratch directory and checks what backup and restore leave on disk,
// not just what they print. A test typically creates the demo database with init, alters or
// damages a file directly through execute or a stream, runs the command, and then reads the files
// back with query or read_file. Refusals are paired with a comparison against the earlier content,
// so a command that complains but has already written something still fails. Relative names on the
// command line and paths under work_ mean the same files.
TEST_F(AdminTest, BackupWritesOneSelfContainedCopyInEitherMode) {
  for (const char* mode : {"wal", "delete"}) {
    SCOPED_TRACE(mode);
    // Each round starts without the directory, so init creates the database in the mode under
    // test.
    fs::remove_all(work_ / "database");
    ASSERT_EQ(run({"init", "--demo", "--journal", mode}).status, 0);
    // An open reader keeps the WAL from being checkpointed into the file on close, so the
    // copy must take the pages from the log.
    std::optional<TestDb> reader(std::in_place, default_db().string(), SQLITE_OPEN_READWRITE);
    execute(default_db(), "INSERT INTO activities (name, points) VALUES ('late', 1)");
    // The copy of the round before has to go, because backup without --force refuses an existing
    // file.
    fs::remove(work_ / "copy.db");
    expect_ok(run({"backup", "copy.db"}), "backed up ./database/data.db to copy.db\n");
    // The reader has to stay open until the backup is done. Closed earlier, it would let the log
    // be folded into the main file, and a backup that ignored the log would pass.
    reader.reset();
    Rows tasks = kDemoTasks;
    tasks.push_back("4|late|1");
    EXPECT_EQ(query(work_ / "copy.db", "SELECT * FROM activities"), tasks);
    // The copy is in delete mode even when its source is in WAL mode, so it is complete as one
    // file with no log beside it.
    EXPECT_EQ(query(work_ / "copy.db", "PRAGMA journal_mode"), Rows{"delete"});
    EXPECT_FALSE(fs::exists(work_ / "copy.db-wal"));
  }
}

TEST_F(AdminTest, BackupReplacesAnOlderCopy) {
  ASSERT_EQ(run({"init", "--demo"}).status, 0);
  // The old file is not even a database, so the replacement cannot depend on opening it.
  std::ofstream(work_ / "copy.db") << "yesterday's copy";
  expect_ok(run({"backup", "copy.db", "--force"}), "backed up ./database/data.db to copy.db\n");
  EXPECT_EQ(query(work_ / "copy.db", "SELECT * FROM activities"), kDemoTasks);
  // The copy is built under a temporary name beside the target; none of those may remain after
  // success.
  for (const auto& entry : fs::directory_iterator(work_)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".copy.db.tmp")) << entry.path();
  }
}

TEST_F(AdminTest, RestorePutsTheCopyInPlaceAndKeepsTheJournalMode) {
  for (const char* mode : {"wal", "delete"}) {
    SCOPED_TRACE(mode);
    fs::remove_all(work_ / "database");
    ASSERT_EQ(run({"init", "--demo", "--journal", mode}).status, 0);
    fs::remove(work_ / "copy.db");
    ASSERT_EQ(run({"backup", "copy.db"}).status, 0);
    // One change removes rows and the other adds one, so the checks below see both that lost data
    // returns and that later data disappears.
    execute(default_db(), "DELETE FROM activities; INSERT INTO users VALUES ('x', 'y', 9, 'z');");
    expect_ok(run({"restore", "copy.db"}), "restored ./database/data.db from copy.db\n");
    EXPECT_EQ(query(default_db(), "SELECT * FROM activities"), kDemoTasks);
    EXPECT_EQ(query(default_db(), "SELECT name FROM users"), Rows{"demo"});
    // The backup itself is in delete mode, so in the wal round this mode can only have been
    // carried over from the database being replaced.
    EXPECT_EQ(query(default_db(), "PRAGMA journal_mode"), Rows{mode});
    EXPECT_EQ(query(work_ / "copy.db", "SELECT * FROM activities"), kDemoTasks) << "source kept";
  }
}

TEST_F(AdminTest, RestoreOverAFileThatIsNoDatabase) {
  ASSERT_EQ(run({"init", "--demo"}).status, 0);
  ASSERT_EQ(run({"backup", "copy.db"}).status, 0);
  std::ofstream(default_db(), std::ios::trunc) << "scribbled over by mistake..............";
  // A journal beside the database belongs to the content being replaced. Left in place, it could
  // be taken for the journal of the restored file.
  std::ofstream(work_ / "database" / "data.db-journal") << "stale journal";
  expect_ok(run({"restore", "copy.db"}), "restored ./database/data.db from copy.db\n");
  EXPECT_EQ(query(default_db(), "SELECT * FROM activities"), kDemoTasks);
  EXPECT_FALSE(fs::exists(work_ / "database" / "data.db-journal"));
}

TEST_F(AdminTest, RestoreRefusesAFileTheServiceCannotUseAndChangesNothing) {
  ASSERT_EQ(run({"init", "--demo"}).status, 0);
  const Rows before = query(default_db(), "SELECT * FROM activities");
  std::ofstream(work_ / "text.db") << "this is not a database at all, but long enough.........";
  execute(work_ / "two.db",
          "CREATE TABLE users (name TEXT, password TEXT, uid INTEGER, role TEXT);"
          "CREATE TABLE activities (tid INTEGER PRIMARY KEY, name TEXT, points INTEGER);");
  // The cases get further each time: no file, a file that SQLite cannot read, and a sound database
  // that lacks the history table.
  const struct {
    std::string file;
    std::string err;
  } cases[] = {
      {"missing.db", "tally-admin: no such file: missing.db\n"},
      {"text.db", "tally-admin: cannot read text.db: file is not a database\n"},
      {"two.db",
       prefixed("two.db is not restored: 1 problem that check reports; nothing was changed:\n"
                "  table history is missing: getHistory answers 500, completeTask 304\n"
                "restore a backup that tally-admin check --db FILE passes\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    expect_failure(run({"restore", c.file}), c.err);
    EXPECT_EQ(query(default_db(), "SELECT * FROM activities"), before);
  }
}

// A command line that must be refused, and the refusal.
struct RefusalCase {
  // The loops use args[1] as the trace label, so a case needs at least a command and one argument.
  std::vector<std::string> args;
  std::string err;
};

// The mask drops the file type and keeps the permission, set-id and sticky bits. A failed stat is
// recorded as a test failure but does not stop the test; the zeroed struct then gives mode 0.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// mkstemp's 0600 used to reach the live file: a restore or a forced backup over a file
// left it readable by its owner alone.
TEST_F(AdminTest, RestoreAndBackupKeepTheFilesMode) {
  for (const char* mode : {"delete", "wal"}) {
    SCOPED_TRACE(mode);
    fs::remove_all(work_ / "database");
    ASSERT_EQ(run({"init", "--demo", "--journal", mode}).status, 0);
    ::chmod(default_db().c_str(), 0640);
    fs::remove(work_ / "copy.db");
    ASSERT_EQ(run({"backup", "copy.db"}).status, 0);
    EXPECT_EQ(mode_of(work_ / "copy.db"), 0640u) << "a new backup is as readable as the database";
    ::chmod((work_ / "copy.db").c_str(), 0604);
    ASSERT_EQ(run({"backup", "copy.db", "--force"}).status, 0);
    EXPECT_EQ(mode_of(work_ / "copy.db"), 0604u) << "a replaced backup keeps its mode";
    expect_ok(run({"restore", "copy.db"}), "restored ./database/data.db from copy.db\n");
    // The copy has 0604 by now, so 0640 shows that the live file kept its own mode and did not
    // take over that of the backup.
    EXPECT_EQ(mode_of(default_db()), 0640u);
  }
}

TEST_F(AdminTest, BackupRefusesToOverwriteUnlessForcedAndNeverTheDatabase) {
  ASSERT_EQ(run({"init", "--demo"}).status, 0);
  execute(work_ / "other.db", "CREATE TABLE foo (a); INSERT INTO foo VALUES (1);");
  const std::string other = read_file(work_ / "other.db");
  fs::create_directories(work_ / "dir");
  // The third case spells the database path in a roundabout way and adds --force: the file must
  // still be recognised, and force does not lift this refusal. It does lift the first one, as the
  // backup after the loop shows.
  const RefusalCase cases[] = {
      {{"backup", "other.db"},
       "tally-admin: other.db already exists; nothing was written; choose a new name, or give "
       "--force to replace it\n"},
      {{"backup", "database/data.db"},
       "tally-admin: database/data.db is the database itself; nothing was written; back up to "
       "another file\n"},
      {{"backup", "database/../database/data.db", "--force"},
       "tally-admin: database/../database/data.db is the database itself; nothing was written; "
       "back up to another file\n"},
      {{"backup", "dir"}, "tally-admin: dir is not a regular file; name a new file\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    expect_failure(run(c.args), c.err);
    EXPECT_EQ(read_file(work_ / "other.db"), other);
    EXPECT_EQ(query(default_db(), "SELECT * FROM activities"), kDemoTasks);
  }
  expect_ok(run({"backup", "other.db", "--force"}), "backed up ./database/data.db to other.db\n");
  EXPECT_EQ(query(work_ / "other.db", "SELECT * FROM activities"), kDemoTasks);
}

TEST_F(AdminTest, RestoreRefusesTheDatabaseItselfAndADirectory) {
  ASSERT_EQ(run({"init", "--demo"}).status, 0);
  fs::create_directories(work_ / "dir");
  // Comparing the raw bytes catches a rewrite that would leave the rows the same.
  const std::string before = read_file(default_db());
  const RefusalCase cases[] = {
      {{"restore", "database/data.db", "--force"},
       "tally-admin: database/data.db is the database itself; restore from a copy made with: "
       "tally-admin backup FILE\n"},
      {{"restore", "dir"}, "tally-admin: dir is a directory; name the backup file in it\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    expect_failure(run(c.args), c.err);
    EXPECT_EQ(read_file(default_db()), before);
  }
  // An empty name is a usage error with status 2. Only the beginning of the message is compared,
  // so more text may follow it.
  const Outcome empty = run({"backup", ""});
  EXPECT_EQ(empty.status, 2);
  EXPECT_TRUE(empty.err.starts_with("tally-admin: backup needs a FILE, not an empty one\n"))
      << empty.err;
}

// A file whose rows check flags: getTasks answered 404 for everyone after it was restored.
TEST_F(AdminTest, RestoreRefusesRowsThatCheckFlagsUnlessForced) {
  ASSERT_EQ(run({"init", "--demo"}).status, 0);
  ASSERT_EQ(run({"backup", "bad.db"}).status, 0);
  // Seven bad rows make six problems, because they are grouped by column and kind: 'ten' and 'x'
  // count as one. The demo data has one user and three tasks, so the new user has rowid 2 and the
  // new tasks 4 to 6. Five problems are printed and the sixth, the NULL in the last history
  // column, is only counted.
  execute(work_ / "bad.db",
          "INSERT INTO users VALUES ('nopw', NULL, 7, 'user');"
          "INSERT INTO activities (name, points) VALUES ('a', 'ten'), ('b', 'x'), ('c', 2.5);"
          "INSERT INTO history VALUES (NULL, 1, 't', 1), (1, 1, NULL, 1), (1, 1, 't', NULL);");
  // This row exists only in the live file. It must survive the refusal and be gone after the
  // forced restore, which leaves 3 demo tasks and 3 bad ones, 6 in all.
  execute(default_db(), "INSERT INTO activities (name, points) VALUES ('kept', 1)");
  const std::string before = read_file(default_db());
  expect_failure(
      run({"restore", "bad.db"}),
      prefixed("bad.db is not restored: 6 problems that check reports; nothing was changed:\n"
               "  table users, column 2 password: NULL in 1 row (first rowid 2): login answers "
               "404 for those users\n"
               "  table activities, column 3 points: a real that is not an integer in 1 row "
               "(first rowid 6): getTasks answers 404\n"
               "  table activities, column 3 points: a text that is not an integer in 2 rows "
               "(first rowid 4): getTasks answers 404\n"
               "  table history, column 1 uid: NULL in 1 row (first rowid 1): getHistory answers "
               "404\n"
               "  table history, column 3 time: NULL in 1 row (first rowid 2): getHistory "
               "answers 404\n"
               "  ... and 1 more (tally-admin check --db bad.db lists them all)\n"
               "fix them in bad.db, or give --force to restore it anyway\n"));
  EXPECT_EQ(read_file(default_db()), before);
  expect_ok(run({"restore", "bad.db", "--force"}), "restored ./database/data.db from bad.db\n");
  EXPECT_EQ(query(default_db(), "SELECT count(*) FROM activities"), Rows{"6"});
}

TEST_F(AdminTest, RestoreOnAFreshMachineMakesTheDatabaseDirectory) {
  // Using --db keeps the default directory from being created, which the assertion below confirms
  // before restore has to make it.
  ASSERT_EQ(run({"init", "--demo", "--db", "elsewhere/x.db"}).status, 0);
  ASSERT_EQ(run({"backup", "bk.db", "--db", "elsewhere/x.db"}).status, 0);
  ASSERT_FALSE(fs::exists(work_ / "database"));
  expect_ok(run({"restore", "bk.db"}), "restored ./database/data.db from bk.db\n");
  EXPECT_EQ(query(default_db(), "SELECT * FROM activities"), kDemoTasks);
}

}  // namespace
}  // namespace tally::testing::admin

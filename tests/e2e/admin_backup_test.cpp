// The real tally-admin binary: backup and restore.
#include <string>

#include "admin_fixture.hpp"

namespace tally::testing::admin {
namespace {

const Rows kDemoTasks = {"1|Wash the dishes|10", "2|Take out the trash|5", "3|Water the plants|3"};

TEST_F(AdminTest, BackupWritesOneSelfContainedCopyInEitherMode) {
  for (const char* mode : {"wal", "delete"}) {
    SCOPED_TRACE(mode);
    fs::remove_all(work_ / "database");
    ASSERT_EQ(run({"init", "--demo", "--journal", mode}).status, 0);
    // An open reader keeps the WAL from being checkpointed into the file on close, so the
    // copy must take the pages from the log.
    DbPtr reader = open_for_test(default_db(), SQLITE_OPEN_READWRITE);
    execute(default_db(), "INSERT INTO activities (name, points) VALUES ('late', 1)");
    fs::remove(work_ / "copy.db");
    expect_ok(run({"backup", "copy.db"}), "backed up ./database/data.db to copy.db\n");
    reader.reset();
    Rows tasks = kDemoTasks;
    tasks.push_back("4|late|1");
    EXPECT_EQ(query(work_ / "copy.db", "SELECT * FROM activities"), tasks);
    EXPECT_EQ(query(work_ / "copy.db", "PRAGMA journal_mode"), Rows{"delete"});
    EXPECT_FALSE(fs::exists(work_ / "copy.db-wal"));
  }
}

TEST_F(AdminTest, BackupReplacesAnOlderCopy) {
  ASSERT_EQ(run({"init", "--demo"}).status, 0);
  std::ofstream(work_ / "copy.db") << "yesterday's copy";
  expect_ok(run({"backup", "copy.db", "--force"}), "backed up ./database/data.db to copy.db\n");
  EXPECT_EQ(query(work_ / "copy.db", "SELECT * FROM activities"), kDemoTasks);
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
    execute(default_db(), "DELETE FROM activities; INSERT INTO users VALUES ('x', 'y', 9, 'z');");
    expect_ok(run({"restore", "copy.db"}), "restored ./database/data.db from copy.db\n");
    EXPECT_EQ(query(default_db(), "SELECT * FROM activities"), kDemoTasks);
    EXPECT_EQ(query(default_db(), "SELECT name FROM users"), Rows{"demo"});
    EXPECT_EQ(query(default_db(), "PRAGMA journal_mode"), Rows{mode});
    EXPECT_EQ(query(work_ / "copy.db", "SELECT * FROM activities"), kDemoTasks) << "source kept";
  }
}

TEST_F(AdminTest, RestoreOverAFileThatIsNoDatabase) {
  ASSERT_EQ(run({"init", "--demo"}).status, 0);
  ASSERT_EQ(run({"backup", "copy.db"}).status, 0);
  std::ofstream(default_db(), std::ios::trunc) << "scribbled over by mistake..............";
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

}  // namespace
}  // namespace tally::testing::admin

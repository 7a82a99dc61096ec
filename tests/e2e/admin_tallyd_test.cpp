// tally-admin beside a running tallyd: the service picks up what the tool does without a
// restart, and keeps the journal mode that init chose.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "admin_fixture.hpp"

namespace tally::testing::admin {
namespace {

using namespace std::chrono_literals;

// tallyd's first request creates the empty file; init used to leave it so, and every
// listing answered 500 until the file was deleted by hand.
TEST_F(AdminBesideTallyd, InitFillsTheEmptyFileARunningTallydMade) {
  // The fixture has made only the directory, so tallyd starts with no database file; starting it
  // before init is the point of the test.
  start_tallyd();
  EXPECT_EQ(request("GET", "/getTasks"), empty_500_reply);
  ASSERT_TRUE(fs::exists(default_db()));
  // Asserted, because the rest means something only if init meets a file that exists and holds
  // zero bytes.
  ASSERT_EQ(fs::file_size(default_db()), 0u);

  const Outcome init = run({"init", "--demo"});
  ASSERT_EQ(init.status, 0) << init.err;
  EXPECT_TRUE(init.out.starts_with("created database: ./database/data.db\n")) << init.out;

  // Answered by the same tallyd process that gave the 500 above.
  EXPECT_EQ(request("GET", "/getTasks"), ok_reply(kDemoTasksBody));
  // The demo tasks hold tid 1 to 3, so this one becomes 4, which the query below reads straight
  // from the file.
  EXPECT_EQ(request("POST", "/addTask", R"({"name":"new","points":4})"),
            added_task_reply("new", 4));
  EXPECT_EQ(query(default_db(), "SELECT * FROM activities WHERE tid = 4"), Rows{"4|new|4"});
}

TEST_F(AdminBesideTallyd, TallydKeepsTheJournalModeInitChose) {
  // Cuts the demo listing before the last "\n    ]", which closes the array, so it ends at the
  // brace of task 3; then a comma, task 4 and the closing brackets are put back.
  const std::string demo_and_x =
      kDemoTasksBody.substr(0, kDemoTasksBody.rfind("\n    ]")) +
      ",\n        {\n            \"tid\": 4,\n            \"name\": \"x\",\n"
      "            \"points\": 1\n        }\n    ]\n}";
  for (const char* mode : {"wal", "delete"}) {
    SCOPED_TRACE(mode);
    fs::remove_all(work_ / "database");
    ASSERT_EQ(run({"init", "--demo", "--journal", mode}).status, 0);
    start_tallyd();
    // A write and a read by the service come before the mode is looked at, since it is their
    // effect on the mode that is tested.
    EXPECT_EQ(request("POST", "/addTask", R"({"name":"x","points":1})"), added_task_reply("x", 1));
    EXPECT_EQ(request("GET", "/getTasks"), ok_reply(demo_and_x));
    // WAL mode is recorded in the database file, so a fresh read-only connection reports it.
    EXPECT_EQ(query(default_db(), "PRAGMA journal_mode"), Rows{mode});
    // The next pass deletes the directory and starts another tallyd on the same port, so this one
    // must be gone first.
    tallyd_.reset();
    ASSERT_TRUE(port_is_free(8080));
  }
}

// The backup is made before the task "lost" is added, so a restore must make that task disappear
// from what the running tallyd lists.
TEST_F(AdminBesideTallyd, RestoreIntoAWalDatabaseIsServedAtOnce) {
  ASSERT_EQ(run({"init", "--demo"}).status, 0);
  ASSERT_EQ(run({"backup", "copy.db"}).status, 0);
  start_tallyd();
  ASSERT_EQ(request("POST", "/addTask", R"({"name":"lost","points":1})"),
            added_task_reply("lost", 1));
  // The live file, with the added row and tallyd still running, must pass check before it is
  // replaced.
  EXPECT_EQ(run({"check"}).status, 0);

  EXPECT_EQ(run({"restore", "copy.db"}).out, "restored ./database/data.db from copy.db\n");
  EXPECT_EQ(request("GET", "/getTasks"), ok_reply(kDemoTasksBody));
  EXPECT_EQ(request("POST", "/addTask", R"({"name":"kept","points":2})"),
            added_task_reply("kept", 2));
  // With "lost" gone the highest tid is 3 again, so "kept" gets 4; a 5 here would mean the old row
  // was still there.
  EXPECT_EQ(query(default_db(), "SELECT * FROM activities WHERE tid = 4"), Rows{"4|kept|2"});
  EXPECT_EQ(run({"check"}).out, "no problems found in ./database/data.db\n");
}

// The service's user, and another user who is neither it nor root.
constexpr uid_t kServiceUid = 65534;
// The refusal expected below gives names for these uids, daemon for 1 and nobody for 65534, so the
// test relies on a system that maps them so.
constexpr uid_t kStrangerUid = 1;

// When stat fails the test is marked failed and a zeroed struct comes back, whose owner reads as
// uid 0. The word struct is needed in the type because the function stat has the same name.
struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// A restore by root renamed a root-owned 0600 copy into place: tallyd, running as the
// file's owner, then answered 500 to every listing and 304 to every insert, and the
// tool reported success.
TEST_F(AdminBesideTallyd, RestoreByRootKeepsTheServicesOwnerAndAStrangerIsRefused) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: the database must belong to another user than the one who "
                    "restores it, and only root can run the tool and tallyd as other users";
  }
  for (const char* mode : {"delete", "wal"}) {
    SCOPED_TRACE(mode);
    fs::remove_all(work_ / "database");
    fs::create_directories(work_ / "database");
    ::chmod(work_.c_str(), 0755);
    // The service's user must own the directory to create the database there, and the journal
    // files SQLite puts beside it.
    ASSERT_EQ(::chown((work_ / "database").c_str(), kServiceUid, kServiceUid), 0);
    ASSERT_EQ(run_as(kServiceUid, {"init", "--demo", "--journal", mode}).status, 0);
    ASSERT_EQ(run_as(kServiceUid, {"backup", "database/bk.db"}).status, 0);
    start_tallyd(kServiceUid);
    ASSERT_EQ(request("POST", "/addTask", R"({"name":"lost","points":1})"),
              added_task_reply("lost", 1));
    // Taken while the file is still as the service made it, to compare with what root's restore
    // leaves.
    const struct stat before = stat_of(default_db());

    const std::string image = read_file(default_db());
    // Mode 0644 lets the stranger read the database but not write it, so the tool has to refuse
    // and leave the file's bytes as they were.
    const Outcome refused = run_as(kStrangerUid, {"restore", "database/bk.db"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
              "tally-admin: cannot restore database/bk.db to ./database/data.db: daemon (uid 1) "
              "may not write it (./database/data.db: owner nobody, group nogroup, mode 0644); "
              "nothing was changed; run tally-admin as nobody or as root\n");
    EXPECT_EQ(read_file(default_db()), image);

    // This run is by root, the case in which the restored file could end up with the wrong owner.
    expect_ok(run({"restore", "database/bk.db"}),
              "restored ./database/data.db from database/bk.db\n");
    const struct stat after = stat_of(default_db());
    EXPECT_EQ(after.st_uid, kServiceUid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_mode, before.st_mode);
    // tallyd still runs as the service's user, so the listing, insert and login show that it can
    // read and write the restored file.
    EXPECT_EQ(request("GET", "/getTasks"), ok_reply(kDemoTasksBody));
    EXPECT_EQ(request("POST", "/addTask", R"({"name":"kept","points":2})"),
              added_task_reply("kept", 2));
    EXPECT_EQ(request("POST", "/login", R"({"name":"demo","password":"demo"})"),
              ok_reply("{\n    \"uid\": 1,\n    \"name\": \"demo\",\n    \"password\": \"\",\n"
                       "    \"role\": \"user\"\n}"));
    tallyd_.reset();
    // The empty suffix is the database itself. Which of the others exist depends on the journal
    // mode and on how the last connection closed, so absent ones are skipped; one owned by root
    // could shut the service out.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      const fs::path file = default_db().string() + suffix;
      if (fs::exists(file)) {
        EXPECT_EQ(stat_of(file).st_uid, kServiceUid) << file;
      }
    }
  }
}

}  // namespace
}  // namespace tally::testing::admin

// tally-admin beside a tallyd that serves steady inserts and listings: restores fail no
// request in either journal mode, and every writing subcommand gets its turn.
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "admin_fixture.hpp"
#include "insert_load.hpp"

namespace tally::testing::admin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using Load = InsertLoad;

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

class AdminUnderLoad : public AdminBesideTallyd {};

// Renaming a copy over a rollback-journal file while tallyd served it answered 304 to
// inserts and 500 to listings ("database disk image is malformed"): tallyd's writers
// went on writing into the old file, whose journal a new connection then played into
// the new one.
TEST_F(AdminUnderLoad, RestoresFailNoRequestInEitherJournalMode) {
  for (const char* mode : {"delete", "wal"}) {
    SCOPED_TRACE(mode);
    fs::remove_all(work_ / "database");
    ASSERT_EQ(run({"init", "--demo", "--journal", mode}).status, 0);
    ASSERT_EQ(run({"backup", "database/copy.db"}).status, 0);
    start_tallyd();
    Load load(3, 2);
    Clock::time_point last_restore_done;
    for (int i = 0; i < 9; ++i) {
      std::this_thread::sleep_for(100ms);  // let inserts pile up between restores
      const Outcome r = run({"restore", "database/copy.db"});
      ASSERT_EQ(r.status, 0) << r.err;
      last_restore_done = Clock::now();
    }
    std::this_thread::sleep_for(300ms);
    load.stop();
    EXPECT_EQ(load.failed, 0) << joined(load.wrong);
    EXPECT_GT(load.listed, 0);

    // Inserts sent after the last restore are all in the file; every row is a demo task
    // or an acknowledged insert.
    std::set<std::string> acknowledged;
    int after_last = 0;
    for (const auto& a : load.acks) acknowledged.insert(a.name);
    std::set<std::string> in_file;
    for (const auto& name : query(default_db(), "SELECT name FROM activities")) {
      in_file.insert(name);
    }
    for (const auto& a : load.acks) {
      if (a.sent <= last_restore_done) continue;
      ++after_last;
      EXPECT_TRUE(in_file.contains(a.name)) << a.name << " was acknowledged and is lost";
    }
    EXPECT_GT(after_last, 0) << "no insert was acknowledged after the last restore";
    for (const auto& name : in_file) {
      if (name.starts_with("w")) {
        EXPECT_TRUE(acknowledged.contains(name)) << name;
      }
    }
    EXPECT_EQ(query(default_db(), "PRAGMA integrity_check"), Rows{"ok"});
    EXPECT_EQ(query(default_db(), "PRAGMA journal_mode"), Rows{mode});
    tallyd_.reset();
  }
}

// tallyd's writers take the lock again within moments of letting it go; a tool that
// waited only as long as they do (5 s) lost it to them and failed with "database is
// locked". Every subcommand that writes must get its turn.
TEST_F(AdminUnderLoad, EveryWritingSubcommandGetsItsTurnBesideEightWriters) {
  for (const char* mode : {"delete", "wal"}) {
    SCOPED_TRACE(mode);
    fs::remove_all(work_ / "database");
    ASSERT_EQ(run({"init", "--demo", "--journal", mode}).status, 0);
    // A backup of a few thousand rows, so that the restore holds the lock for a while.
    execute(default_db(),
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
            "INSERT INTO activities (name, points) SELECT 'bulk ' || i, i FROM n;");
    ASSERT_EQ(run({"backup", "database/copy.db"}).status, 0);
    start_tallyd();
    Load load(8, 0);
    std::this_thread::sleep_for(200ms);
    const struct {
      std::vector<std::string> args;
      const char* input;
    } commands[] = {
        {{"restore", "database/copy.db"}, ""}, {{"add-user", "pat", "--role", "user"}, "pw\n"},
        {{"set-password", "pat"}, "pw2\n"},    {{"hash-passwords"}, ""},
        {{"remove-user", "pat"}, ""},          {{"restore", "database/copy.db"}, ""},
        {{"backup", "database/later.db"}, ""},
    };
    for (int round = 0; round < 2; ++round) {
      execute(work_ / "database" / "copy.db",
              "UPDATE users SET password = 'plain' WHERE name = 'demo'");
      fs::remove(work_ / "database" / "later.db");
      for (const auto& c : commands) {
        SCOPED_TRACE(c.args[0]);
        const Outcome r = run(c.args, c.input);
        EXPECT_EQ(r.status, 0) << r.err;
        // A long wait is reported, and only that goes to standard error.
        if (!r.err.empty()) {
          EXPECT_TRUE(r.err.starts_with("tally-admin: waited ")) << r.err;
        }
      }
    }
    load.stop();
    EXPECT_FALSE(load.acks.empty());
    tallyd_.reset();
  }
}

// A lock held for longer than tallyd's 5 s: the tool waits it out and says how long.
TEST_F(AdminTest, AWriteWaitsOutALockHeldLongerThanTallydWaitsAndSaysSo) {
  ASSERT_EQ(run({"init"}).status, 0);
  TestDb holder(default_db().string(), SQLITE_OPEN_READWRITE);
  ASSERT_EQ(holder.run("BEGIN IMMEDIATE"), "");
  std::thread release([&] {
    std::this_thread::sleep_for(6500ms);
    holder.exec("COMMIT");
  });
  const auto started = Clock::now();
  const Outcome r = run({"add-user", "alice", "--role", "user"}, "pw\n");
  const auto took = Clock::now() - started;
  release.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "added user alice (uid 1)\n");
  EXPECT_GE(took, 6s);
  const std::string wait_start = "tally-admin: waited ";
  ASSERT_TRUE(r.err.starts_with(wait_start)) << r.err;
  const std::string rest = r.err.substr(wait_start.size());
  EXPECT_TRUE(rest.starts_with("6.")) << r.err;
  EXPECT_TRUE(
      rest.ends_with(" s for the write lock on " + fs::canonical(default_db()).string() + "\n"))
      << r.err;
}

}  // namespace
}  // namespace tally::testing::admin

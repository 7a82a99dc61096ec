// The database file changed under a serving tallyd by something other than tally-admin:
// copied over, renamed over, truncated, its -wal or -shm deleted, all under concurrent
// inserts. No insert answered 200 after the change may be missing from the file, and a
// tally-admin restore afterwards makes inserts succeed again.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "admin_fixture.hpp"
#include "insert_load.hpp"
#include "support/raw_client.hpp"

namespace tally::testing::admin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// True when rc says the file's bytes cannot be read as a database.
bool unreadable(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || primary == SQLITE_IOERR;
}

// The names of the tasks in the file at path, as a new connection reads them: none when
// the file has no table (it was truncated), only those read before the step that finds
// the bytes unreadable (a file copied or renamed over may not match the -wal and -shm
// left beside it). Any other failure of a step is a test failure, so that rows that
// could not be read are not taken for rows that are missing.
std::set<std::string> names_in(const fs::path& path) {
  std::set<std::string> names;
  TestDb db(path.string(), SQLITE_OPEN_READONLY);
  sqlite3_stmt* stmt = nullptr;
  if (!db.handle() || sqlite3_prepare_v2(db.handle(), "SELECT name FROM activities", -1, &stmt,
                                         nullptr) != SQLITE_OK) {
    return names;
  }
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    if (const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))) {
      names.insert(name);
    }
  }
  if (rc != SQLITE_DONE && !unreadable(rc)) {
    ADD_FAILURE() << path << ": " << sqlite3_errmsg(db.handle());
  }
  sqlite3_finalize(stmt);
  return names;
}

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class ReplacedFile : public AdminBesideTallyd {};

TEST_F(ReplacedFile, NoInsertIsAcknowledgedThatTheFileLacksAndARestoreServesAgain) {
  const fs::path db = default_db();
  const fs::path copy = work_ / "database" / "copy.db";
  struct Case {
    const char* name;
    const char* journal;
    // Whether tallyd must refuse inserts after it: false where it serves the new file as
    // it is (a rename in rollback-journal mode), so inserts go on being acknowledged and
    // none of them may be lost.
    bool refuses;
    // Whether every insert acknowledged before the change is still in the file: when
    // only the -wal or -shm went, the file is ours and tallyd copies their pages in.
    bool keeps_earlier;
    std::function<void()> act;
  };
  const auto rename_over = [&] {
    fs::copy_file(copy, work_ / "database" / "new.db");
    fs::rename(work_ / "database" / "new.db", db);
  };
  const auto copy_over = [&] { fs::copy_file(copy, db, fs::copy_options::overwrite_existing); };
  const auto truncate_it = [&] { ASSERT_EQ(::truncate(db.c_str(), 0), 0); };
  const auto remove_wal = [&] { fs::remove(db.string() + "-wal"); };
  const auto remove_shm = [&] { fs::remove(db.string() + "-shm"); };
  const Case cases[] = {
      {"copy over", "wal", true, false, copy_over},
      {"rename over", "wal", true, false, rename_over},
      {"truncate", "wal", true, false, truncate_it},
      {"delete -wal", "wal", true, true, remove_wal},
      {"delete -shm", "wal", true, true, remove_shm},
      {"copy over", "delete", true, false, copy_over},
      {"rename over", "delete", false, false, rename_over},
      {"truncate", "delete", true, false, truncate_it},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", journal " + c.journal);
    fs::remove_all(work_ / "database");
    ASSERT_EQ(run({"init", "--demo", "--journal", c.journal}).status, 0);
    ASSERT_EQ(run({"backup", copy.string()}).status, 0);
    start_tallyd();
    Clock::time_point changed;
    int refused_after = 0;
    std::vector<InsertLoad::Ack> acks;
    {
      InsertLoad load(4, 2);
      std::this_thread::sleep_for(300ms);
      c.act();
      changed = Clock::now();
      std::this_thread::sleep_for(500ms);
      // On a loaded machine the first insert after the change may take longer to come
      // back refused: wait for it a bounded while.
      for (int i = 0; c.refuses && load.refused == 0 && i < 45; ++i) {
        std::this_thread::sleep_for(100ms);
      }
      refused_after = load.refused;
      load.stop();
      acks = std::move(load.acks);
    }
    // Counted with tallyd still running, as a new connection reads the file.
    const std::set<std::string> in_file = names_in(db);
    int after = 0;
    int lost_after = 0;
    int lost_before = 0;
    for (const auto& a : acks) {
      const bool kept = in_file.contains(a.name);
      if (a.sent > changed) {
        ++after;
        lost_after += kept ? 0 : 1;
      } else {
        lost_before += kept ? 0 : 1;
      }
    }
    // No insert acknowledged after the change may be missing from the file.
    EXPECT_EQ(lost_after, 0) << "of " << after << " acknowledged after the change";
    if (!c.refuses) {
      EXPECT_GT(after, 0) << "no insert was acknowledged after the change";
    }
    if (c.keeps_earlier) {
      EXPECT_EQ(lost_before, 0);
    }
    if (c.refuses) {
      EXPECT_GT(refused_after, 0) << "inserts went on being answered 200: " << after;
      EXPECT_EQ(count_of(tallyd_->stderr_text(), "is no longer the file tallyd opened"), 1)
          << tallyd_->stderr_text();
    }

    const Outcome restored = run({"restore", copy.string()});
    EXPECT_EQ(restored.status, 0) << restored.err;
    const std::string body = R"({"name":"after restore","points":1})";
    EXPECT_EQ(request("POST", "/addTask", body), added_task_reply("after restore", 1));
    const std::string listing = request("GET", "/getTasks");
    EXPECT_TRUE(listing.starts_with("HTTP/1.1 200 OK\r\n")) << listing;
    tallyd_.reset();
    EXPECT_TRUE(names_in(db).contains("after restore"));
    EXPECT_EQ(query(db, "PRAGMA integrity_check"), Rows{"ok"});
  }
}

}  // namespace
}  // namespace tally::testing::admin

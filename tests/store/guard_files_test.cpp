// The file layer that tells our own writes to the database file from another program's,
// and the guard's refusal that only a restore mark lifts.
#include "store/guard_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store/file_header.hpp"
#include "store/guard.hpp"
#include "store/store.hpp"
#include "temp_db.hpp"

namespace tally::store {
namespace {

namespace fs = std::filesystem;
using testing::RawDb;
using testing::TempDir;

// A connection through the layer, as the pool opens them; SQLite's own checkpoint after
// a commit is off, as in the pool.
class GuardedDb {
 public:
  explicit GuardedDb(const std::string& path) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                              guarded_files()),
              SQLITE_OK);
    sqlite3_wal_autocheckpoint(db_, 0);
  }
  // In journal mode journal, with the empty table t.
  GuardedDb(const std::string& path, const char* journal) : GuardedDb(path) {
    exec(std::string("PRAGMA journal_mode = ") + journal);
    exec("CREATE TABLE t (x TEXT)");
  }
  ~GuardedDb() { sqlite3_close_v2(db_); }
  void exec(const std::string& sql) {
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sql << ": " << sqlite3_errmsg(db_);
  }
  void checkpoint() {
    sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  }
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// Rows enough for several pages, so that a commit rewrites some pages and not others.
std::string rows(int from, int n) {
  std::string sql = "BEGIN;";
  for (int i = from; i < from + n; ++i) {
    sql += "INSERT INTO t (x) VALUES ('" + std::to_string(i) + std::string(200, 'r') + "');";
  }
  return sql + "COMMIT;";
}

enum class Act { truncate, copy_older };
enum class When { inside_our_transaction, between_our_writes };

TEST(GuardFilesTest, AForeignChangeIsSeenThoughOurNextWriteRepairsTheHeader) {
  struct Case {
    const char* name;
    const char* journal;
    Act act;
    When when;
  };
  const Case cases[] = {
      {"truncated inside a commit", "delete", Act::truncate, When::inside_our_transaction},
      {"older copy inside a commit", "delete", Act::copy_older, When::inside_our_transaction},
      {"older copy between commits", "delete", Act::copy_older, When::between_our_writes},
      {"truncated before our checkpoint", "wal", Act::truncate, When::between_our_writes},
      {"older copy before our checkpoint", "wal", Act::copy_older, When::between_our_writes},
      {"older copy inside a commit, then our checkpoint", "wal", Act::copy_older,
       When::inside_our_transaction},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", journal " + c.journal);
    TempDir dir;
    const std::string path = dir.file("data.db");
    const std::string older = dir.file("older.db");
    GuardedDb db(path, c.journal);
    db.exec(rows(0, 200));
    db.checkpoint();
    fs::copy_file(path, older);
    db.exec(rows(200, 200));
    db.checkpoint();
    ASSERT_EQ(foreign_change(db.get()), std::nullopt);

    const auto act = [&] {
      if (c.act == Act::truncate) {
        ASSERT_EQ(::truncate(path.c_str(), 0), 0);
      } else {
        fs::copy_file(older, path, fs::copy_options::overwrite_existing);
      }
    };
    if (c.when == When::inside_our_transaction) {
      db.exec("BEGIN IMMEDIATE; INSERT INTO t (x) VALUES ('inside');");
      act();
      db.exec("COMMIT");
    } else {
      act();
      db.exec("INSERT INTO t (x) VALUES ('after')");
    }
    db.checkpoint();
    EXPECT_NE(foreign_change(db.get()), std::nullopt);
  }
}

// What SQLite itself does under its locks is no foreign change: another connection's
// commits in either mode, and our own checkpoints.
TEST(GuardFilesTest, CommitsOfOtherConnectionsAndOurCheckpointsAreNoForeignChange) {
  for (const char* journal : {"delete", "wal"}) {
    SCOPED_TRACE(journal);
    TempDir dir;
    const std::string path = dir.file("data.db");
    GuardedDb ours(path, journal);
    RawDb other(path);
    sqlite3_wal_autocheckpoint(other.get(), 0);
    for (int round = 0; round < 5; ++round) {
      ours.exec(rows(round * 100, 50));
      other.exec(rows(round * 100 + 50, 50));
      ours.checkpoint();
      ASSERT_EQ(foreign_change(ours.get()), std::nullopt) << "round " << round;
    }
  }
}

// The guard hands over the stat it took of the path for its own evidence. One taken
// before our own writes (here a commit and a checkpoint) is looked at again, not taken for
// a change; one that shows another program's change is believed.
TEST(GuardFilesTest, AStatHandedInThatPredatesOurWritesIsTakenAgain) {
  for (const char* journal : {"delete", "wal"}) {
    SCOPED_TRACE(journal);
    TempDir dir;
    const std::string path = dir.file("data.db");
    GuardedDb ours(path, journal);
    ours.exec(rows(0, 50));
    ours.checkpoint();
    ASSERT_EQ(foreign_change(ours.get()), std::nullopt);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    ours.exec(rows(50, 50));
    ours.checkpoint();
    EXPECT_EQ(foreign_change(main_file(ours.get()), before), std::nullopt);
    ASSERT_EQ(::truncate(path.c_str(), 0), 0);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(foreign_change(main_file(ours.get()), after), "was truncated");
  }
}

// Only a -wal or -shm taken from a file that is otherwise still ours lets the guard
// rescue the frames our connections hold; the console's wording decides nothing.
TEST(GuardTest, OnlyALostWalOrShmIsMarkedForRescue) {
  Evidence baseline;
  baseline.file = FileId{1, 10};
  baseline.size = 4096;
  baseline.header_read = true;
  baseline.wal = true;
  baseline.wal_file = FileId{1, 11};
  baseline.shm_file = FileId{1, 12};
  struct Case {
    const char* name;
    void (*change)(Evidence&);
    const char* what;
    bool lost_wal_or_shm;
  };
  const Case cases[] = {
      {"renamed over",
       [](Evidence& e) {
         e.file = FileId{1, 20};
       },
       "was renamed over or deleted", false},
      {"truncated", [](Evidence& e) { e.size = 0; }, "was truncated", false},
      {"overwritten", [](Evidence& e) { e.header[0] = 'x'; }, "was overwritten in place", false},
      {"-wal gone", [](Evidence& e) { e.wal_file.reset(); }, "lost its -wal (deleted or replaced)",
       true},
      {"-shm replaced",
       [](Evidence& e) {
         e.shm_file = FileId{1, 21};
       },
       "lost its -shm (deleted or replaced)", true},
      {"-wal gone from a truncated file",
       [](Evidence& e) {
         e.size = 0;
         e.wal_file.reset();
       },
       "was truncated", false},
  };
  ASSERT_EQ(difference(baseline, baseline).has_value(), false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Evidence now = baseline;
    c.change(now);
    const auto seen = difference(baseline, now);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->what, c.what);
    EXPECT_EQ(seen->lost_wal_or_shm, c.lost_wal_or_shm);
  }
}

void put_number(Evidence& e, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) e.header[at + i] = static_cast<unsigned char>(value >> (24 - 8 * i));
}

// In rollback-journal mode a file shorter than its header's page size times page count
// is truncated, judged only when the page count is valid for the change counter; a page
// size field of 1 means 65536, and the length may pass 32 bits.
TEST(GuardTest, AFileShorterThanItsHeaderSaysIsTruncated) {
  struct Case {
    const char* name;
    std::uint16_t page_size_field;
    std::uint32_t page_count;
    std::uint32_t valid_for;  // the change counter is 7
    off_t size;
    bool truncated;
  };
  const Case cases[] = {
      {"as long as the header says", 4096, 3, 7, 3 * 4096, false},
      {"longer than the header says", 4096, 3, 7, 3 * 4096 + 1, false},
      {"one byte short", 4096, 3, 7, 3 * 4096 - 1, true},
      {"64 KiB pages, whole", 1, 2, 7, 2 * 65536, false},
      {"64 KiB pages, one byte short", 1, 2, 7, 2 * 65536 - 1, true},
      {"length past 32 bits, one byte short", 1, 65536, 7, (off_t{1} << 32) - 1, true},
      {"page count not valid", 4096, 3, 6, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Evidence e;
    e.file = FileId{1, 10};
    e.size = c.size;
    e.header_read = true;
    e.header[page_size_at] = static_cast<unsigned char>(c.page_size_field >> 8);
    e.header[page_size_at + 1] = static_cast<unsigned char>(c.page_size_field);
    put_number(e, change_counter_at, 7);
    put_number(e, page_count_at, c.page_count);
    put_number(e, valid_for_at, c.valid_for);
    const auto seen = difference(e, e);
    EXPECT_EQ(seen ? seen->what : "", c.truncated ? "was truncated" : "");
  }
}

std::string bytes_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void overwrite(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Once refused, the pool stays refused when the file looks right again (here: the very
// bytes it last wrote, put back by hand), until tally-admin's restore mark appears.
TEST(GuardFilesTest, ARefusedFileIsServedAgainOnlyAfterANewRestoreMark) {
  TempDir dir;
  const std::string path = dir.file("data.db");
  {
    RawDb setup(path);
    setup.exec("CREATE TABLE t (x TEXT)");
  }
  Handle handle(path);
  const auto insert = [&] { return handle.execute("INSERT INTO t (x) VALUES ('x')", {}); };
  ASSERT_TRUE(insert().has_value());
  const std::string older = bytes_of(path);
  ASSERT_TRUE(insert().has_value());
  const std::string newest = bytes_of(path);

  overwrite(path, older);
  EXPECT_FALSE(insert().has_value());
  overwrite(path, newest);
  EXPECT_FALSE(insert().has_value());
  EXPECT_FALSE(handle.query("SELECT x FROM t", {}).has_value());

  overwrite(path + restore_mark_suffix, "first\n");
  ASSERT_TRUE(insert().has_value());
  EXPECT_TRUE(handle.query("SELECT x FROM t", {}).has_value());
}

}  // namespace
}  // namespace tally::store

// Failures taken from SQLite as the store reports them, and recovery without a new
// handle once the file can be opened.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/suspend.hpp"
#include "store/store.hpp"
#include "temp_db.hpp"

namespace tally::store {
namespace {

using testing::RawDb;
using testing::TempDir;

constexpr const char* schema =
    "CREATE TABLE activities(tid INTEGER PRIMARY KEY, name TEXT, points INTEGER);";
constexpr const char* insert_activity = "INSERT INTO activities(name, points) VALUES(?, ?)";

// One activity in a new file, and a connection of the test's own to lock it with.
struct OneActivity {
  TempDir dir;
  std::string path = dir.file("data.db");
  RawDb raw{path};
  OneActivity() {
    raw.exec(schema);
    raw.exec("INSERT INTO activities VALUES(1, 'walk', 10);");
  }
};

// Has the handle's connection read the schema, so that a lock taken afterwards stalls
// the read itself, not the first prepare.
void warm_up(Handle& handle) {
  auto warm = handle.query("SELECT * FROM activities");
  ASSERT_TRUE(warm.has_value()) << warm.error().text;
}

TEST(FailureTest, MissingDirectoryFailsUntilItExistsThenTheSameHandleRecovers) {
  TempDir dir;
  Handle handle(dir.file("database/data.db"));
  auto query = handle.query("SELECT * FROM activities");
  ASSERT_FALSE(query.has_value());
  EXPECT_EQ(query.error().code, SQLITE_CANTOPEN);
  EXPECT_EQ(query.error().origin, Error::Origin::sqlite);
  EXPECT_EQ(query.error().text, "unable to open database file: no such file or directory");
  auto insert = handle.execute(insert_activity, {"walk", std::int64_t{10}});
  ASSERT_FALSE(insert.has_value());
  EXPECT_EQ(insert.error().text, "unable to open database file: no such file or directory");
  EXPECT_EQ(handle.open_count(), 0u);  // a failed opening leaves no trace

  std::filesystem::create_directory(dir.path() / "database");
  RawDb(dir.file("database/data.db")).exec(schema);
  auto retried = handle.execute(insert_activity, {"walk", std::int64_t{10}});
  EXPECT_TRUE(retried.has_value()) << retried.error().text;
  EXPECT_EQ(handle.open_count(), 1u);
}

TEST(FailureTest, MissingFileIsCreatedEmptyAndHasNoTables) {
  TempDir dir;
  Handle handle(dir.file("data.db"));
  auto query = handle.query("SELECT * FROM activities");
  ASSERT_FALSE(query.has_value());
  EXPECT_EQ(query.error().code, SQLITE_ERROR);
  EXPECT_EQ(query.error().origin, Error::Origin::sqlite);
  EXPECT_EQ(query.error().text, "no such table: activities");
  std::string name;
  auto lookup = handle.single_row_query("SELECT name FROM users WHERE name=?", {"ann"});
  auto read = lookup.read({&name});
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().text, "no such table: users");
  EXPECT_TRUE(std::filesystem::exists(dir.file("data.db")));
  EXPECT_EQ(handle.idle_count(), 1u);
}

TEST(FailureTest, FileThatIsNotADatabaseFailsAtOpening) {
  TempDir dir;
  std::string path = dir.file("data.db");
  {
    std::ofstream out(path);
    for (int i = 0; i < 64; ++i) out << "this is a plain text file, not a database\n";
  }
  Handle handle(path);
  auto query = handle.query("SELECT * FROM activities");
  ASSERT_FALSE(query.has_value());
  EXPECT_EQ(query.error().code, SQLITE_NOTADB);
  EXPECT_EQ(query.error().text, "file is not a database");
  EXPECT_EQ(handle.open_count(), 0u);
}

TEST(FailureTest, ReadOnlyDatabaseFailsOnlyAtExecute) {
  TempDir dir;
  std::string path = dir.file("data.db");
  RawDb(path).exec(schema);
  struct Case {
    const char* label;
    std::string handle_path;
  };
  std::vector<Case> cases = {{"read-only by URI", "file:" + path + "?mode=ro"}};
  // The superuser may write whatever the permission bits say.
  if (geteuid() != 0) cases.push_back({"read-only by permission", path});
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Handle handle(c.handle_path);
    auto run = handle.execute(insert_activity, {"walk", std::int64_t{10}});
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error().code, SQLITE_READONLY);
    EXPECT_EQ(run.error().text, "attempt to write a readonly database");
    EXPECT_EQ(handle.idle_count(), 1u);
    auto cursor = handle.query("SELECT * FROM activities");
    ASSERT_TRUE(cursor.has_value());
    EXPECT_FALSE(cursor->advance());
    EXPECT_FALSE(cursor->failure().has_value());
  }
}

TEST(FailureTest, LockHeldElsewhereFailsTheFirstAdvanceAfterTheBusyTimeOut) {
  OneActivity db;
  RawDb& raw = db.raw;
  Handle handle(db.path);
  ASSERT_NO_FATAL_FAILURE(warm_up(handle));
  raw.exec("BEGIN EXCLUSIVE;");
  auto cursor = handle.query("SELECT * FROM activities");
  ASSERT_TRUE(cursor.has_value()) << cursor.error().text;
  EXPECT_FALSE(cursor->advance());
  ASSERT_TRUE(cursor->failure().has_value());
  EXPECT_EQ(cursor->failure()->code, SQLITE_BUSY);
  EXPECT_EQ(cursor->failure()->text, "database is locked");
  EXPECT_EQ(handle.idle_count(), 1u);  // the cursor released itself
  raw.exec("COMMIT;");
  auto again = handle.query("SELECT * FROM activities");
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->advance());
}

// Stands in for a request's fiber: every wait of the code under test comes here. Each
// suspension is recorded and then simply sleeps out its deadline on this thread.
class RecordingSuspender final : public Suspender {
 public:
  std::vector<SteadyTime> deadlines;
  // The pause each wait asked for, from its call: unlike the distance between two
  // deadlines it holds no scheduling delay of the test's own thread.
  std::vector<SteadyClock::duration> pauses;

  bool suspend(std::optional<SteadyTime> deadline,
               FunctionRef<void(const Resumer&)> publish) override {
    publish(Resumer{});
    deadlines.push_back(deadline.value_or(SteadyTime::max()));
    pauses.push_back(deadline ? *deadline - SteadyClock::now() : SteadyClock::duration::max());
    if (deadline) std::this_thread::sleep_until(*deadline);
    return false;
  }
  bool wait_fd(int, short, std::optional<SteadyTime>) override { return false; }
  ~RecordingSuspender() = default;
};

// SQLite's busy wait goes through the request's suspension, not a sleep of the thread.
// The pauses grow, and the lock is taken as soon as it is free.
TEST(FailureTest, BusyWaitSuspendsTheRequestWithoutHoldingItsConnection) {
  OneActivity db;
  RawDb& raw = db.raw;
  Handle handle(db.path);
  ASSERT_NO_FATAL_FAILURE(warm_up(handle));

  raw.exec("BEGIN EXCLUSIVE;");
  RecordingSuspender suspender;
  std::thread unlock([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    raw.exec("COMMIT;");
  });
  set_current_suspender(&suspender);
  const auto start = SteadyClock::now();
  auto cursor = handle.query("SELECT name FROM activities");
  const bool advanced = cursor.has_value() && cursor->advance();
  set_current_suspender(nullptr);
  unlock.join();

  ASSERT_TRUE(cursor.has_value()) << cursor.error().text;
  EXPECT_TRUE(advanced) << (cursor->failure() ? cursor->failure()->text : "no row");
  cursor->release();
  ASSERT_GE(suspender.deadlines.size(), 3u);
  EXPECT_LT(suspender.deadlines.back() - start, std::chrono::seconds(1));
  const auto first_pause = suspender.pauses.front();
  const auto last_pause = suspender.pauses.back();
  EXPECT_GT(last_pause, first_pause) << "the pauses grow";
}

// A pool miss while another process holds the lock: opening a connection reads the
// schema (its settings do), and that read waits like any other instead of failing.
TEST(FailureTest, ConnectionOpenedWhileTheFileIsLockedWaitsForTheLock) {
  OneActivity db;
  RawDb& raw = db.raw;
  raw.exec("BEGIN EXCLUSIVE;");
  std::thread unlock([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    raw.exec("COMMIT;");
  });
  Handle handle(db.path);
  auto cursor = handle.query("SELECT name FROM activities");
  unlock.join();
  ASSERT_TRUE(cursor.has_value()) << cursor.error().text;
  EXPECT_TRUE(cursor->advance());
}

TEST(FailureTest, ReadFailingMidListLeavesNoLockOnceTheCursorIsGone) {
  TempDir dir;
  std::string path = dir.file("data.db");
  RawDb raw(path);
  raw.exec(schema);
  raw.exec("INSERT INTO activities VALUES(1, 'walk', 10), (2, 'run', NULL), (3, 'swim', 30);");
  Handle handle(path);
  {
    auto cursor = handle.query("SELECT * FROM activities");
    ASSERT_TRUE(cursor.has_value());
    std::int64_t tid = 0, points = 0;
    std::string name;
    ASSERT_TRUE(cursor->advance());
    ASSERT_TRUE(cursor->read_row({&tid, &name, &points}).has_value());
    ASSERT_TRUE(cursor->advance());
    ASSERT_FALSE(cursor->read_row({&tid, &name, &points}).has_value());
    // The open cursor still holds its read lock: a writer without a time-out is refused.
    EXPECT_EQ(raw.run("INSERT INTO activities(name, points) VALUES('probe', 1);"), SQLITE_BUSY);
  }  // released here, as on a handler's early return
  EXPECT_EQ(raw.run("INSERT INTO activities(name, points) VALUES('ride', 40);"), SQLITE_OK);
  EXPECT_EQ(handle.idle_count(), 1u);
  EXPECT_EQ(handle.open_count(), 1u);
}

}  // namespace
}  // namespace tally::store

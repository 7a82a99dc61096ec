/*
 * Opens connections, runs statements on them and turns SQLite's error codes into text. open_db
 * gives every connection the same busy handler, whose record of the longest wait is shared by the
 * whole process and read through longest_lock_wait. Statements go through prepare, bind_text and a
 * step, and their error text is read from the connection before it is used for anything else.
 */
#include "admin/sqlite.hpp"

#include <filesystem>
#include <random>

#include "base/suspend.hpp"

namespace tally::admin {
namespace {

// Both are shared by all connections and have no lock of their own, so waits must not run on
// several threads at once.
LockWaitRecord longest_wait;
SteadyTime wait_started;

// SQLite's busy handler: count is 0 on the first call of each wait. The pause between
// tries is short and uneven, so that the tool meets one of the brief gaps between two of
// tallyd's inserts instead of keeping step with them.
int wait_for_lock(void* db, int count) {
  static std::minstd_rand jitter{std::random_device{}()};
  const SteadyTime now = SteadyClock::now();
  if (count == 0) wait_started = now;
  const auto waited = now - wait_started;
  // Noted at every try, so that a wait that ends in giving up is recorded too.
  if (waited > longest_wait.longest) {
    longest_wait.longest = waited;
    const char* file = sqlite3_db_filename(static_cast<sqlite3*>(db), "main");
    longest_wait.file = file ? file : "";
  }
  // Returning 0 ends the wait, and the statement fails with SQLITE_BUSY.
  if (waited >= kLockWait) return 0;
  // The remainder is 0 to 399, so a pause lasts 50 to 449 microseconds.
  tally::sleep_for(std::chrono::microseconds(50 + jitter() % 400));
  return 1;
}

}  // namespace

const LockWaitRecord& longest_lock_wait() { return longest_wait; }

Result<Db> open_db(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // SQLite usually hands back a handle even when opening fails, and it must still be closed.
  // Owning it first covers the early return; only when there is none does the text come from rc.
  Db db(raw);
  if (rc != SQLITE_OK) {
    return Failed("cannot open " + path + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  sqlite3_busy_handler(db.get(), wait_for_lock, db.get());
  // tallyd copies the -wal into the file itself, and takes any other change to the file
  // while it serves for someone writing over it (see src/store/guard_files.hpp).
  sqlite3_wal_autocheckpoint(db.get(), 0);
  return db;
}

Result<Db> open_existing(const std::string& path, int flags) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    return Failed("no database at " + path + " (create it with: tally-admin init)");
  }
  return open_db(path, flags);
}

Result<void> exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return {};
  // Copied before the buffer is freed. Statements that ran before the failing one keep their
  // effect unless a transaction is rolled back.
  std::string text = message ? message : sqlite3_errmsg(db);
  sqlite3_free(message);
  return Failed(std::move(text));
}

Result<Prepared> prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK)
    return Failed(sqlite3_errmsg(db));
  return Prepared(raw);
}

void bind_text(sqlite3_stmt* s, int index, std::string_view text) {
  // Parameters count from 1. SQLITE_TRANSIENT makes SQLite copy the bytes, so text may go away
  // before the statement is stepped.
  sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

Result<int> step_done(sqlite3* db, sqlite3_stmt* s) {
  if (sqlite3_step(s) != SQLITE_DONE) return Failed(sqlite3_errmsg(db));
  return sqlite3_changes(db);
}

std::string column_text(sqlite3_stmt* s, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
  if (text == nullptr) return {};
  // The length is asked for after sqlite3_column_text, which may convert the value and so change
  // its size.
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(s, column)));
}

Result<void> set_journal_mode(sqlite3* db, std::string_view mode) {
  const std::string sql = "PRAGMA journal_mode = " + std::string(mode);
  auto s = prepare(db, sql.c_str());
  if (!s) return Failed(s.error());
  if (sqlite3_step(s->get()) != SQLITE_ROW) return Failed(sqlite3_errmsg(db));
  const std::string now = column_text(s->get(), 0);
  if (now != mode) {
    return Failed("cannot set the journal mode to " + std::string(mode) + " (it stays " + now +
                  "; is another program using the file?)");
  }
  return {};
}

Result<void> copy_database(sqlite3* from, sqlite3* to) {
  sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
  if (backup == nullptr) return Failed(sqlite3_errmsg(to));
  const int stepped = sqlite3_backup_step(backup, -1);
  // Called after a failed step too, since it releases the backup. It returns SQLITE_OK when the
  // step only met a lock, and the reason then comes from the step's code.
  const int finished = sqlite3_backup_finish(backup);
  if (stepped != SQLITE_DONE) {
    return Failed(finished != SQLITE_OK ? sqlite3_errmsg(to) : sqlite3_errstr(stepped));
  }
  if (finished != SQLITE_OK) return Failed(sqlite3_errmsg(to));
  return {};
}

Result<Transaction> Transaction::begin(sqlite3* db) {
  // IMMEDIATE takes the write lock now, so any wait for it comes before the caller's reads and
  // writes.
  if (auto begun = exec(db, "BEGIN IMMEDIATE"); !begun) return Failed(begun.error());
  return Transaction(db);
}

Transaction::~Transaction() {
  // Uses the connection, which must therefore outlive the transaction.
  if (db_ != nullptr) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

Result<void> Transaction::commit() {
  auto done = exec(db_, "COMMIT");
  // Cleared only on success, so that a failed commit is still rolled back by the destructor.
  if (done) db_ = nullptr;
  return done;
}

}  // namespace tally::admin

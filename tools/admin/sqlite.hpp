#pragma once
// Thin owning wrappers over the SQLite C API for tally-admin. Every function gives a
// readable reason on failure. Connections wait up to kLockWait for a lock that tallyd
// holds, so each subcommand is safe to run beside the service.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "store/store.hpp"

namespace tally::admin {

template <class T>
using Result = std::expected<T, std::string>;
using Failed = std::unexpected<std::string>;  // return Failed("why") from a Result

// tallyd's writers wait store::busy_time_out for a lock and then give up. Under steady
// inserts the lock is free only for moments between two of them, so the tool waits
// longer, and looks often, rather than give up when tallyd would.
constexpr std::chrono::seconds kLockWait{60};
static_assert(kLockWait > store::busy_time_out);

// The longest time one of this process's connections waited for a lock, and the file it
// waited on; zero when none waited.
struct LockWaitRecord {
  std::chrono::steady_clock::duration longest{};
  std::string file;
};
const LockWaitRecord& longest_lock_wait();

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct Finalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
// An open connection, closed when it goes; a prepared statement, finalised when it goes.
using Db = std::unique_ptr<sqlite3, CloseDb>;
using Prepared = std::unique_ptr<sqlite3_stmt, Finalize>;

// Opens path with flags (SQLITE_OPEN_*) and installs the lock wait.
Result<Db> open_db(const std::string& path, int flags);
// Opens an existing file read-write; fails with "no database at PATH ..." when it is
// missing, so that no command but init ever creates a file.
Result<Db> open_existing(const std::string& path, int flags = SQLITE_OPEN_READWRITE);

// Runs one or more statements that return no rows we need.
Result<void> exec(sqlite3* db, const std::string& sql);
Result<Prepared> prepare(sqlite3* db, const char* sql);
void bind_text(sqlite3_stmt* s, int index, std::string_view text);
// Steps a statement that returns no row; gives sqlite3_changes.
Result<int> step_done(sqlite3* db, sqlite3_stmt* s);
// One text cell of the current row; empty for NULL. Keeps zero bytes inside.
std::string column_text(sqlite3_stmt* s, int column);

// Sets the journal mode; fails unless the file then has that mode (SQLite refuses to
// leave WAL while another connection has the file open).
Result<void> set_journal_mode(sqlite3* db, std::string_view mode);

// Copies every page of from into to in one pass of SQLite's online backup API.
Result<void> copy_database(sqlite3* from, sqlite3* to);

// A write transaction opened with BEGIN IMMEDIATE; rolled back unless committed.
class Transaction {
 public:
  static Result<Transaction> begin(sqlite3* db);
  Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Result<void> commit();

 private:
  explicit Transaction(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

}  // namespace tally::admin

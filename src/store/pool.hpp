#pragma once
// Connections and the pool behind a Handle. The pool lock guards only the idle list and
// the open count, a connection's lock every call into SQLite on it and its bookkeeping
// below. Lock order: a connection's lock, then the guard's (judging a write, rescuing
// frames), then a file watch's (guard_files.cpp: the guard's look, and every call into
// SQLite that locks or writes the file); the file layer's registry lock, then a watch's.
// The pool lock is a leaf: nothing is taken while it is held. The writer turn is taken
// before any of them, and never while one is held.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "base/suspend.hpp"
#include "base/thread_annotations.hpp"
#include "store/guard.hpp"
#include "store/store.hpp"
#include "store/writer_queue.hpp"

namespace tally::store {

// Idle connections the pool keeps; one released beyond these is closed.
inline constexpr std::size_t max_idle = 2;
// Prepared statements a connection keeps for the next call of the same SQL text. The
// routes run a handful of fixed texts; a text beyond these pushes out the oldest one.
inline constexpr std::size_t max_kept_statements = 8;

// A statement kept on its connection, prepared from sql. Between calls it is reset and
// holds no bindings; while lent, one call alone steps it.
struct KeptStatement {
  std::string sql;
  sqlite3_stmt* stmt = nullptr;
  bool lent = false;
};

struct Connection {
  Connection(sqlite3* handle, std::uint64_t file_generation)
      : raw(handle), generation(file_generation) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Mutex mu;
  sqlite3* raw GUARDED_BY(mu);  // null once closed
  // The pool's generation when it was opened: one of an older generation was opened on
  // a file that has since been found replaced (or was sound again), and is closed when
  // it comes back.
  const std::uint64_t generation;
  // Frames in the -wal after this connection's last commit (SQLite's wal hook sets it,
  // inside a commit made under the lock); the checkpoint is ours to run, see
  // confirm_write.
  int wal_frames GUARDED_BY(mu) = 0;
  // When the current busy wait began. Only the busy handler touches it, inside a call
  // into SQLite by the holder of the lease, so it needs no lock of its own.
  SteadyTime busy_since{};
  // Oldest first; finalised before the connection closes.
  std::vector<KeptStatement> kept GUARDED_BY(mu);
};

// The evidence that the file is still the one first seen (see guard.hpp).
struct GuardState {
  // Read without the lock on every operation; changed under it.
  std::atomic<bool> stale{false};
  Mutex mu;
  Evidence baseline GUARDED_BY(mu);
  bool have_baseline GUARDED_BY(mu) = false;
  bool reported GUARDED_BY(mu) = false;  // the console heard of this stale spell
  // The -wal or -shm was taken away while our connections still hold them: their
  // frames are still to be copied into the file.
  bool rescue GUARDED_BY(mu) = false;
  // The restore mark beside the file when it went stale: a restore leaves another.
  std::string mark_at_stale GUARDED_BY(mu);
};

// The pool behind a Handle, shared with the leases it hands out.
struct PoolState {
  explicit PoolState(std::string file) : path(std::move(file)) { idle.reserve(max_idle); }
  ~PoolState();  // closes the idle connections; no connection is in use by then
  PoolState(const PoolState&) = delete;
  PoolState& operator=(const PoolState&) = delete;

  const std::string path;
  // The pool lock.
  mutable Mutex mu;
  std::vector<std::shared_ptr<Connection>> idle GUARDED_BY(mu);  // last = most recent
  std::size_t open GUARDED_BY(mu) = 0;
  // Raised whenever the file is found replaced and when it is sound again.
  std::atomic<std::uint64_t> generation{0};
  GuardState guard;
  // Inserts of this process to the file, one at a time (see writer_queue.hpp).
  WriterQueue writers;
};

// Exclusive use of one connection; hands it back to the pool when done (at the latest on
// destruction). Moved-from leases hold nothing.
class Lease {
 public:
  Lease() = default;
  Lease(std::shared_ptr<PoolState> pool, std::shared_ptr<Connection> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&& other) noexcept {
    if (this != &other) {
      give_back();
      pool_ = std::move(other.pool_);
      conn_ = std::move(other.conn_);
    }
    return *this;
  }
  ~Lease() { give_back(); }

  Connection& conn() const { return *conn_; }
  // Keeps the connection idle (fewer than max_idle idle, and opened on the file now
  // served) or closes it. REQUIRES: the connection's lock not held by the caller.
  void give_back();

 private:
  std::shared_ptr<PoolState> pool_;
  std::shared_ptr<Connection> conn_;
};

// The most recently released idle connection, or a newly opened one (outside the pool
// lock); a failed opening is taken back out of the open count and remembered nowhere.
// Before an idle connection is handed out, SQLite is asked whether its file is still the
// one at the path; one whose file was renamed over or deleted is closed instead, so a
// restored backup is served from the next operation on. REQUIRES: no lock held.
std::expected<Lease, Error> acquire(const std::shared_ptr<PoolState>& pool);

// Closes the idle connections opened before the file was last found replaced.
// REQUIRES: no lock held.
void close_outdated_idle(PoolState& pool);
// The connections open now, idle or in use. REQUIRES: the pool lock not held.
std::size_t open_count(const PoolState& pool);

// Whether the file the connection opened is no longer the one at its path: renamed
// over, or deleted (SQLITE_FCNTL_HAS_MOVED: a stat of the path).
bool file_has_moved(Connection& conn) REQUIRES(conn.mu);

// After a write stepped on conn, under the writer turn: the failure to answer in its
// place when the pool was stale already, or when the file is no longer the one the pool
// opened (the pool is then stale), except when a whole new set of files took its place:
// that set is served from then on and the pool does not go stale, and the write fails
// only when conn was still on the old file (guard.hpp says what is judged). REQUIRES:
// the writer turn held, conn.mu held.
std::expected<void, Error> confirm_write(PoolState& pool, Connection& conn) REQUIRES(conn.mu);

// Prepares sql on the connection. Fails with SQLite's failure, or the store's own when
// the text holds no statement.
std::expected<sqlite3_stmt*, Error> prepare_on(Connection& conn, std::string_view sql)
    REQUIRES(conn.mu);

// A statement of sql for one call on conn, unbound and not yet stepped: the one kept
// for sql when it is not lent, else one prepared now (kept when it may be). Fails as
// prepare_on does. Give it back through return_statement.
std::expected<sqlite3_stmt*, Error> take_statement(Connection& conn, std::string_view sql)
    REQUIRES(conn.mu);
// Ends a call's use of stmt (from take_statement on conn): resets it, which ends any
// read it still holds, and clears its bindings, so that the next call starts from
// nothing. A statement that is not kept, or whose last step failed (failed), is
// finalised instead; the next call of its text prepares afresh.
void return_statement(Connection& conn, sqlite3_stmt* stmt, bool failed) REQUIRES(conn.mu);
// Finalises every kept statement; before the connection closes.
void finalize_kept(Connection& conn) REQUIRES(conn.mu);

}  // namespace tally::store

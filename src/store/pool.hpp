#pragma once
// Connections and the pool behind a Handle. Lock order: no lock here is ever held while
// another is taken; the pool lock guards only the idle list and the open count, a
// connection's lock every call into SQLite on it and its bookkeeping below.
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

// How long an operation waits for SQLite's file lock (the busy wait on each connection)
// and for this process's writer turn, before it fails with "database is locked".
inline constexpr std::chrono::milliseconds busy_time_out{5000};

struct Connection {
  Connection(sqlite3* handle, std::uint64_t serial, std::uint64_t file_generation)
      : raw(handle), id(serial), generation(file_generation) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Mutex mu;
  sqlite3* raw GUARDED_BY(mu);  // null once closed
  // Never reused, so statements can tell a connection apart from a later one that was
  // given the same address.
  const std::uint64_t id;
  // The pool's generation when it was opened: one of an older generation was opened on
  // a file that has since been found replaced (or was sound again), and is closed when
  // it comes back.
  const std::uint64_t generation;
  bool busy GUARDED_BY(mu) = true;  // handed out to an operation or a cursor
  // Instances that statements prepared here and have not finalised, and among them
  // those whose statement was released while the connection was busy.
  std::vector<sqlite3_stmt*> instances GUARDED_BY(mu);
  std::vector<sqlite3_stmt*> waiting GUARDED_BY(mu);
  // Frames in the -wal after this connection's last commit (SQLite's wal hook sets it,
  // inside a commit made under the lock); the checkpoint is ours to run, see
  // confirm_write.
  int wal_frames GUARDED_BY(mu) = 0;
  // When the current busy wait began. Only the busy handler touches it, inside a call
  // into SQLite by the holder of the lease, so it needs no lock of its own.
  SteadyTime busy_since{};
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

struct HandleState {
  explicit HandleState(std::string file) : path(std::move(file)) { idle.reserve(2); }
  ~HandleState();  // closes the idle connections; no connection is in use by then
  HandleState(const HandleState&) = delete;
  HandleState& operator=(const HandleState&) = delete;

  const std::string path;
  // The pool lock.
  mutable Mutex mu;
  std::vector<std::shared_ptr<Connection>> idle GUARDED_BY(mu);  // last = most recent
  std::size_t open GUARDED_BY(mu) = 0;
  std::atomic<std::uint64_t> next_id{1};
  // Raised whenever the file is found replaced and when it is sound again.
  std::atomic<std::uint64_t> generation{0};
  GuardState guard;
  // Inserts of this process to the file, one at a time (see writer_queue.hpp).
  WriterQueue writers;
  // Statement instances not yet finalised, over all connections (a test hook).
  std::atomic<std::size_t> live_instances{0};
};

// Exclusive use of one connection; hands it back to the pool when done (at the latest on
// destruction). Moved-from leases hold nothing.
class Lease {
 public:
  Lease() = default;
  Lease(std::shared_ptr<HandleState> pool, std::shared_ptr<Connection> conn)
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
  const std::shared_ptr<Connection>& shared_conn() const { return conn_; }
  HandleState& pool() const { return *pool_; }
  // Runs the finalisations that waited for the connection, then keeps it idle (fewer
  // than 2 idle) or closes it. REQUIRES: the connection's lock not held by the caller.
  void give_back();

 private:
  std::shared_ptr<HandleState> pool_;
  std::shared_ptr<Connection> conn_;
};

// The most recently released idle connection, or a newly opened one (outside the pool
// lock); a failed opening is taken back out of the open count and remembered nowhere.
// Before an idle connection is handed out, SQLite is asked whether its file is still the
// one at the path; one whose file was renamed over or deleted is closed instead, so a
// restored backup is served from the next operation on. REQUIRES: no lock held.
std::expected<Lease, Error> acquire(const std::shared_ptr<HandleState>& pool);

// Finalises the instance now when its connection is idle, later (when the connection is
// handed back) when it is busy, and not at all when the connection is already closed.
// REQUIRES: the instance was prepared on conn by a statement and recorded there; conn.mu
// not held (this takes it).
void finalise_statement_instance(HandleState& pool, Connection& conn, sqlite3_stmt* stmt)
    EXCLUDES(conn.mu);

// Closes the idle connections opened before the file was last found replaced.
// REQUIRES: no lock held.
void close_outdated_idle(HandleState& pool);
// The connections open now, idle or in use. REQUIRES: the pool lock not held.
std::size_t open_count(const HandleState& pool);

// Whether the file the connection opened is no longer the one at its path: renamed
// over, or deleted (SQLITE_FCNTL_HAS_MOVED: a stat of the path).
bool file_has_moved(Connection& conn) REQUIRES(conn.mu);

// After a write stepped on conn, under the writer turn: the failure to answer in its
// place when the file is no longer the one the pool opened (the pool is then stale),
// or when the pool was stale already (guard.hpp says what is judged). REQUIRES: the
// writer turn held, conn.mu held.
std::expected<void, Error> confirm_write(HandleState& pool, Connection& conn)
    REQUIRES(conn.mu);

// Prepares sql on the connection. Fails with SQLite's failure, or the store's own when
// the text holds no statement.
std::expected<sqlite3_stmt*, Error> prepare_on(Connection& conn, std::string_view sql)
    REQUIRES(conn.mu);

}  // namespace tally::store

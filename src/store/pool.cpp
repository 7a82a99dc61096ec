#include "store/pool.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <mutex>

#include "store/error.hpp"
#include "store/guard_files.hpp"

namespace tally::store {
namespace {

// No mutex of SQLite's own per connection: every call into a connection is made under
// its Connection::mu, which the busy wait below lets go while it waits. SQLite's
// mutex would stay held across that wait, and a request's fiber may go on on another
// thread than the one that took it.
constexpr int open_flags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI;
constexpr const char* connection_settings[] = {
    "PRAGMA locking_mode = NORMAL;",
    "PRAGMA synchronous = NORMAL;",
};

// The pauses between tries for a lock held elsewhere: short at first, since the usual
// holder is one insert or one listing of this process, then no longer than a
// listing's read, so that a reader still finds the gaps between back-to-back writers.
constexpr std::array<std::chrono::microseconds, 7> busy_steps{
    std::chrono::microseconds{100},  std::chrono::microseconds{200},
    std::chrono::microseconds{500},  std::chrono::microseconds{1000},
    std::chrono::microseconds{2000}, std::chrono::microseconds{5000},
    std::chrono::microseconds{10000}};

// SQLite's busy handler on each pooled connection: 1 to try the lock again after a
// pause that grows with the tries, 0 to give up (SQLITE_BUSY) once busy_time_out has
// passed since the first try. It waits through sleep_until, so inside a request it
// suspends the request instead of holding a thread. SQLite calls it from inside a call
// that holds the connection's lock; the lock is let go for the pause, when nothing else
// may use the connection (it is leased to the caller alone) and a Mutex must not be held
// across a suspension.
int wait_while_busy(void* arg, int tries) NO_THREAD_SAFETY_ANALYSIS {
  Connection& conn = *static_cast<Connection*>(arg);
  const SteadyTime now = SteadyClock::now();
  if (tries == 0) conn.busy_since = now;
  const SteadyTime give_up = conn.busy_since + busy_time_out;
  if (now >= give_up) return 0;
  const std::size_t step =
      std::min<std::size_t>(static_cast<std::size_t>(std::max(tries, 0)), busy_steps.size() - 1);
  conn.mu.unlock();
  sleep_until(std::min<SteadyTime>(now + busy_steps[step], give_up));
  conn.mu.lock();
  return 1;
}

// SQLite's wal hook: notes how long the -wal is after a commit. Called inside the commit,
// under the connection's lock.
int note_wal_frames(void* arg, sqlite3*, const char*, int frames) NO_THREAD_SAFETY_ANALYSIS {
  static_cast<Connection*>(arg)->wal_frames = frames;
  return SQLITE_OK;
}

// Memory statistics make SQLite take a process-wide mutex on every allocation, which
// serialises all connections; they are only configurable before the library starts, and
// if someone else already started it we simply keep its setting.
void configure_library_once() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

std::expected<sqlite3*, Error> open_raw(const std::string& path) {
  if (sqlite3_threadsafe() == 0) {
    return std::unexpected(
        store_error("sqlite library was not compiled for thread-safe operation"));
  }
  configure_library_once();
  sqlite3* raw = nullptr;
  // Through the layer that watches our writes to the file (see guard_files.hpp).
  if (sqlite3_open_v2(path.c_str(), &raw, open_flags, guarded_files()) != SQLITE_OK) {
    Error e = error_from(raw);
    sqlite3_close_v2(raw);
    return std::unexpected(std::move(e));
  }
  return raw;
}

// The busy wait, then the settings: setting synchronous reads the schema, which waits
// for the file's lock like any read.
std::expected<void, Error> configure(Connection& conn) EXCLUDES(conn.mu) {
  MutexLock lock(conn.mu);
  sqlite3_busy_handler(conn.raw, wait_while_busy, &conn);
  // No checkpoint inside a commit: one would copy pages into a file that replaced ours,
  // and rewrite its header, before the write is judged (see guard.hpp). The insert runs
  // it after the judgment instead.
  sqlite3_wal_hook(conn.raw, note_wal_frames, &conn);
  for (const char* setting : connection_settings) {
    if (sqlite3_exec(conn.raw, setting, nullptr, nullptr, nullptr) != SQLITE_OK) {
      return std::unexpected(error_from(conn.raw));
    }
  }
  return {};
}

// Whether the connection was opened before the file was last found replaced, or found
// sound again.
bool outdated(const PoolState& pool, const Connection& conn) {
  return conn.generation != pool.generation.load(std::memory_order_acquire);
}

void close_connection(PoolState& pool, Connection& conn) EXCLUDES(conn.mu) {
  MutexLock lock(conn.mu);
  if (outdated(pool, conn)) {
    rescue_frames(pool, conn.raw);
    // Its -wal may belong to a file that replaced the one it opened: closing the last
    // connection must not copy those pages into the file at the path.
    sqlite3_db_config(conn.raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  }
  // A statement left unfinalised would keep the connection, and its files, open past
  // the close.
  finalize_kept(conn);
  sqlite3_close_v2(conn.raw);
  conn.raw = nullptr;
}

// The most recently released idle connection that still has the file at the pool's
// path; nullptr when there is none. Idle connections to a file that has
// moved are closed on the way: they would serve the old file's rows, and SQLite
// refuses their writes.
std::shared_ptr<Connection> take_idle(PoolState& pool) {
  for (;;) {
    std::shared_ptr<Connection> conn;
    {
      MutexLock lock(pool.mu);
      if (pool.idle.empty()) return nullptr;
      conn = std::move(pool.idle.back());
      pool.idle.pop_back();
    }
    {
      MutexLock lock(conn->mu);
      if (!outdated(pool, *conn) && !file_has_moved(*conn)) return conn;
    }
    close_connection(pool, *conn);
    MutexLock lock(pool.mu);
    --pool.open;
  }
}

}  // namespace

bool file_has_moved(Connection& conn) {
  int moved = 0;
  if (sqlite3_file_control(conn.raw, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) {
    return false;  // a file system that cannot tell: keep serving as before
  }
  return moved != 0;
}

void close_outdated_idle(PoolState& pool) {
  std::vector<std::shared_ptr<Connection>> outdated_idle;
  {
    MutexLock lock(pool.mu);
    std::erase_if(pool.idle, [&](std::shared_ptr<Connection>& conn) {
      if (!outdated(pool, *conn)) return false;
      outdated_idle.push_back(std::move(conn));
      return true;
    });
  }
  for (auto& conn : outdated_idle) close_connection(pool, *conn);
  MutexLock lock(pool.mu);
  pool.open -= outdated_idle.size();
}

std::size_t open_count(const PoolState& pool) {
  MutexLock lock(pool.mu);
  return pool.open;
}

PoolState::~PoolState() {
  for (auto& conn : idle) close_connection(*this, *conn);
}

void Lease::give_back() {
  if (!conn_) return;
  // Locals, so that the pool outlives its lock even when this lease held the last
  // reference to it.
  std::shared_ptr<PoolState> pool = std::move(pool_);
  std::shared_ptr<Connection> conn = std::move(conn_);
  {
    MutexLock lock(pool->mu);
    if (pool->idle.size() < max_idle && !outdated(*pool, *conn)) {
      pool->idle.push_back(std::move(conn));
      return;
    }
    --pool->open;
  }
  close_connection(*pool, *conn);
}

std::expected<Lease, Error> acquire(const std::shared_ptr<PoolState>& pool) {
  if (auto conn = take_idle(*pool)) return Lease(pool, std::move(conn));
  if (auto sound = confirm_by_path(*pool); !sound) return std::unexpected(std::move(sound.error()));
  const std::uint64_t generation = pool->generation.load(std::memory_order_acquire);
  {
    MutexLock lock(pool->mu);
    ++pool->open;
  }
  auto raw = open_raw(pool->path);
  std::expected<void, Error> configured;
  std::shared_ptr<Connection> conn;
  if (raw) {
    conn = std::make_shared<Connection>(*raw, generation);
    configured = configure(*conn);
    if (!configured) close_connection(*pool, *conn);
  }
  if (!raw || !configured) {
    MutexLock lock(pool->mu);
    --pool->open;
    return std::unexpected(std::move(raw ? configured.error() : raw.error()));
  }
  return Lease(pool, std::move(conn));
}

std::expected<sqlite3_stmt*, Error> prepare_on(Connection& conn, std::string_view sql) {
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(store_error("the SQL text is too long"));
  }
  sqlite3_stmt* stmt = nullptr;
  const char* text = sql.empty() ? "" : sql.data();
  if (sqlite3_prepare_v2(conn.raw, text, static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    return std::unexpected(error_from(conn.raw));
  }
  if (stmt == nullptr) return std::unexpected(store_error("the SQL text holds no statement"));
  return stmt;
}

std::expected<sqlite3_stmt*, Error> take_statement(Connection& conn, std::string_view sql) {
  for (KeptStatement& kept : conn.kept) {
    if (!kept.lent && kept.sql == sql) {
      kept.lent = true;
      return kept.stmt;
    }
  }
  auto stmt = prepare_on(conn, sql);
  if (!stmt) return stmt;
  if (conn.kept.size() >= max_kept_statements) {
    auto oldest = std::ranges::find_if(conn.kept, [](const KeptStatement& k) { return !k.lent; });
    // Every kept one lent: this one is finalised after its call.
    if (oldest == conn.kept.end()) return stmt;
    sqlite3_finalize(oldest->stmt);
    conn.kept.erase(oldest);
  }
  conn.kept.push_back(KeptStatement{std::string(sql), *stmt, true});
  return stmt;
}

void return_statement(Connection& conn, sqlite3_stmt* stmt, bool failed) {
  auto kept = std::ranges::find(conn.kept, stmt, &KeptStatement::stmt);
  if (kept == conn.kept.end() || failed) {
    if (kept != conn.kept.end()) conn.kept.erase(kept);
    sqlite3_finalize(stmt);
    return;
  }
  // The reset repeats a failure of the last step, which the caller has already taken.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  kept->lent = false;
}

void finalize_kept(Connection& conn) {
  for (KeptStatement& kept : conn.kept) sqlite3_finalize(kept.stmt);
  conn.kept.clear();
}

}  // namespace tally::store

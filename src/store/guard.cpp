#include "store/guard.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "log/mode.hpp"
#include "store/error.hpp"
#include "store/pool.hpp"

namespace tally::store {
namespace {

// Offset of the journal format bytes: 2 and 2 in write-ahead-log mode.
constexpr std::size_t kWriteFormat = 18;

std::optional<FileId> stat_id(const std::string& path, off_t* size = nullptr) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (size) *size = st.st_size;
  return FileId{st.st_dev, st.st_ino};
}

Error stale_error(const std::string& path) {
  return Error{SQLITE_IOERR, SQLITE_IOERR,
               path + " is no longer the file this process opened; restore it with "
                      "tally-admin restore, or restart tallyd"};
}

// Marks the pool stale: connections opened so far belong to the old file and are closed
// as they come back, and the console hears once what was seen and what to do.
void go_stale(HandleState& pool, const std::string& what) REQUIRES(pool.guard.mu) {
  pool.guard.stale.store(true, std::memory_order_release);
  pool.generation.fetch_add(1, std::memory_order_acq_rel);
  if (pool.guard.reported) return;
  pool.guard.reported = true;
  log::server_line(pool.path + " is no longer the file tallyd opened: it " + what +
                   ". Only tally-admin may change the database while tallyd runs. Inserts "
                   "now answer 304 and listings 500, until the file is restored with "
                   "tally-admin restore, or tallyd is restarted.");
}

// Whether now is a whole new set of files at the path: another file, and in
// write-ahead-log mode none of the old -wal and -shm beside it. A connection opened on
// it shares nothing with ours, so it is served as it is (a restore renamed into place).
bool fresh_set(const Evidence& baseline, const Evidence& now) {
  return now.file && now.file != baseline.file &&
         (!baseline.wal || (now.wal_file != baseline.wal_file && now.shm_file != baseline.shm_file));
}

// Forgets the baseline; the next judgment takes one of the file then at the path.
// Connections opened until now are closed as they come back.
void forget_baseline(HandleState& pool) REQUIRES(pool.guard.mu) {
  pool.guard.have_baseline = false;
  pool.generation.fetch_add(1, std::memory_order_acq_rel);
}

struct Verdict {
  std::optional<std::string> stale;  // what was seen, when the pool must go stale
  bool replaced = false;             // a fresh set replaced the file: the baseline is new
};

// The evidence now against the baseline (taken now when there is none yet, or it was
// incomplete), the header read through conn when given. REQUIRES: the guard lock, and
// conn's lock when conn is given.
Verdict judge(HandleState& pool, sqlite3* conn) REQUIRES(pool.guard.mu) {
  GuardState& g = pool.guard;
  Evidence now = read_evidence(pool.path, conn);
  if (!g.have_baseline) {
    if (conn != nullptr && complete(now)) {
      g.baseline = now;
      g.have_baseline = true;
    }
    return {};
  }
  auto what = difference(g.baseline, now);
  if (!what) return {};
  if (fresh_set(g.baseline, now)) {
    forget_baseline(pool);
    return {.stale = std::nullopt, .replaced = true};
  }
  return {.stale = std::move(what)};
}

// Gives the turn-holding caller a fresh look when the pool is stale: sound again once
// another process committed to the file since we went stale (tally-admin restore writes
// every page in one transaction), or once the path holds a whole new set of files (a
// restore that renamed a copy into place, with no -wal or -shm of the old file left).
// REQUIRES: the writer turn.
void try_recover(HandleState& pool) {
  MutexLock lock(pool.guard.mu);
  GuardState& g = pool.guard;
  if (!g.stale.load(std::memory_order_acquire)) return;
  bool sound = false;
  const Evidence now = read_evidence(pool.path, nullptr);
  if (g.have_baseline && fresh_set(g.baseline, now)) {
    sound = true;
  } else if (g.probe == nullptr) {
    if (sqlite3_open_v2(pool.path.c_str(), &g.probe, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                        nullptr) == SQLITE_OK) {
      sqlite3_db_config(g.probe, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      g.probe_version = data_version(g.probe);
    }
  } else {
    const auto version = data_version(g.probe);
    sound = version && g.probe_version && *version != *g.probe_version;
    if (sound && now.wal) {
      // The restore's pages go to the file now, so that the header the new baseline
      // holds is the one later checkpoints keep.
      sqlite3_wal_checkpoint_v2(g.probe, "main", SQLITE_CHECKPOINT_FULL, nullptr, nullptr);
    }
  }
  if (!sound) return;
  if (g.probe) sqlite3_close_v2(g.probe);
  g.probe = nullptr;
  g.probe_version.reset();
  g.reported = false;
  forget_baseline(pool);
  g.stale.store(false, std::memory_order_release);
  log::server_line(pool.path + " is sound again: inserts and listings are served.");
}

}  // namespace

std::optional<int> data_version(sqlite3* conn) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(conn, "PRAGMA data_version", -1, &stmt, nullptr) != SQLITE_OK) {
    return std::nullopt;
  }
  std::optional<int> version;
  if (sqlite3_step(stmt) == SQLITE_ROW) version = sqlite3_column_int(stmt, 0);
  sqlite3_finalize(stmt);
  return version;
}

GuardState::~GuardState() {
  if (probe) sqlite3_close_v2(probe);
}

Evidence read_evidence(const std::string& path, sqlite3* conn) {
  Evidence e;
  e.file = stat_id(path, &e.size);
  // Through the connection's own descriptor: a descriptor of our own would have to stay
  // open, since closing any descriptor of a file lets go of every lock this process
  // holds on it, SQLite's included. The bytes are the file's, never the -wal's.
  sqlite3_file* file = nullptr;
  if (conn != nullptr &&
      sqlite3_file_control(conn, "main", SQLITE_FCNTL_FILE_POINTER, &file) == SQLITE_OK &&
      file != nullptr && file->pMethods != nullptr &&
      file->pMethods->xRead(file, e.header.data(), static_cast<int>(e.header.size()), 0) ==
          SQLITE_OK) {
    e.header_read = true;
    e.wal = e.header[kWriteFormat] == 2;
  }
  if (e.wal || conn == nullptr) {
    e.wal_file = stat_id(path + "-wal");
    e.shm_file = stat_id(path + "-shm");
  }
  return e;
}

bool complete(const Evidence& e) {
  return e.file && e.header_read && (!e.wal || (e.wal_file && e.shm_file));
}

std::optional<std::string> difference(const Evidence& baseline, const Evidence& now) {
  if (!now.file || now.file != baseline.file) return "was renamed over or deleted";
  if (now.size == 0 || (now.header_read && now.size < static_cast<off_t>(now.header.size()))) {
    return "was truncated";
  }
  if (now.header_read && now.header != baseline.header) return "was overwritten in place";
  if (baseline.wal && now.wal_file != baseline.wal_file) return "lost its -wal (deleted or replaced)";
  if (baseline.wal && now.shm_file != baseline.shm_file) return "lost its -shm (deleted or replaced)";
  return std::nullopt;
}

std::expected<void, Error> confirm_write(HandleState& pool, Connection& conn) {
  MutexLock lock(pool.guard.mu);
  if (pool.guard.stale.load(std::memory_order_acquire)) return std::unexpected(stale_error(pool.path));
  const Verdict verdict = judge(pool, conn.raw);
  if (verdict.replaced) {
    // Served from now on; but a connection still on the old file wrote into that.
    if (file_has_moved(conn)) return std::unexpected(stale_error(pool.path));
    return {};
  }
  if (!verdict.stale) return {};
  go_stale(pool, *verdict.stale);
  if (pool.guard.baseline.wal && verdict.stale->starts_with("lost its")) {
    // The file is still ours and this connection still holds the -wal and -shm that
    // were taken away: copying every frame into the file keeps what was acknowledged,
    // and an emptied index agrees with the empty -wal a new connection will create.
    sqlite3_wal_checkpoint_v2(conn.raw, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  }
  return std::unexpected(stale_error(pool.path));
}

std::expected<void, Error> confirm_before_open(HandleState& pool) {
  MutexLock lock(pool.guard.mu);
  if (pool.guard.stale.load(std::memory_order_acquire)) return {};  // admit() decided
  const Verdict verdict = judge(pool, nullptr);
  if (!verdict.stale) return {};
  go_stale(pool, *verdict.stale);
  return std::unexpected(stale_error(pool.path));
}

std::expected<void, Error> admit(HandleState& pool, bool turn_held) {
  if (!pool.guard.stale.load(std::memory_order_acquire)) return {};
  if (turn_held) {
    try_recover(pool);
  } else {
    WriterTurn turn;
    if (turn.take(pool.writers, SteadyClock::now() + std::chrono::milliseconds{100})) {
      try_recover(pool);
    }
  }
  if (pool.guard.stale.load(std::memory_order_acquire)) return std::unexpected(stale_error(pool.path));
  return {};
}

}  // namespace tally::store

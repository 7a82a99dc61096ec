#include "store/guard.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>

#include "log/mode.hpp"
#include "store/error.hpp"
#include "store/file_header.hpp"
#include "store/guard_files.hpp"
#include "store/pool.hpp"

namespace tally::store {
namespace {

// SQLite's own default for when a commit checkpoints.
constexpr int checkpoint_frames = 1000;
// The bytes no write of SQLite's changes.
constexpr std::size_t fixed_bytes = 24;

// Whether the file is shorter than its header says: cut short while a write of ours
// was putting pages back into it. Only judged when the page count is valid.
bool shorter_than_header(const Evidence& e) {
  const std::optional<std::uint64_t> length = header_file_length(e.header.data());
  return length && static_cast<std::uint64_t>(e.size) < *length;
}

std::optional<FileId> stat_id(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

Error stale_error(const std::string& path) {
  return Error{SQLITE_IOERR, SQLITE_IOERR,
               path +
                   " is no longer the file this process opened; restore it with "
                   "tally-admin restore, or restart tallyd"};
}

// Marks the pool stale: connections opened so far belong to the old file and are closed
// as they come back, and the console hears once what was seen and what to do.
void go_stale(PoolState& pool, const Difference& seen) REQUIRES(pool.guard.mu) {
  pool.guard.stale.store(true, std::memory_order_release);
  pool.generation.fetch_add(1, std::memory_order_acq_rel);
  // The file is still ours, and our connections still hold the -wal and -shm that were
  // taken away: copying every frame into the file keeps what was acknowledged, and the
  // emptied index agrees with the empty -wal a new connection creates.
  pool.guard.rescue = pool.guard.baseline.wal && seen.lost_wal_or_shm;
  pool.guard.mark_at_stale = restore_mark(pool.path);
  if (pool.guard.reported) return;
  pool.guard.reported = true;
  log::server_line(pool.path + " is no longer the file tallyd opened: it " + seen.what +
                   ". Only tally-admin may change the database while tallyd runs. Inserts "
                   "now answer 304 and listings 500, until the file is restored with "
                   "tally-admin restore, or tallyd is restarted.");
}

// Whether now is a whole new set of files at the path: another file, and in
// write-ahead-log mode none of the old -wal and -shm beside it. A connection opened on
// it shares nothing with ours, so it is served as it is (a restore renamed into place).
bool fresh_set(const Evidence& baseline, const Evidence& now) {
  return now.file && now.file != baseline.file &&
         (!baseline.wal ||
          (now.wal_file != baseline.wal_file && now.shm_file != baseline.shm_file));
}

// Forgets the baseline; the next judgment takes one of the file then at the path.
// Connections opened until now are closed as they come back.
void forget_baseline(PoolState& pool) REQUIRES(pool.guard.mu) {
  pool.guard.have_baseline = false;
  pool.generation.fetch_add(1, std::memory_order_acq_rel);
}

// The checkpoint SQLite would have run inside the commit (PASSIVE, once the -wal holds
// 1,000 frames), run once the file was judged sound.
void checkpoint_when_due(Connection& conn) REQUIRES(conn.mu) {
  if (conn.wal_frames < checkpoint_frames) return;
  conn.wal_frames = 0;
  sqlite3_wal_checkpoint_v2(conn.raw, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

struct Verdict {
  std::optional<Difference> stale;  // what was seen, when the pool must go stale
  bool replaced = false;            // a fresh set replaced the file: the baseline is new
};

// The evidence now against the baseline (taken now when there is none yet, or it was
// incomplete), the header read through conn when given. REQUIRES: the guard lock, and
// conn's lock when conn is given.
Verdict judge(PoolState& pool, sqlite3* conn) REQUIRES(pool.guard.mu) {
  if (!pool.guard.have_baseline) {
    if (conn == nullptr) return {};
    // The caller ran a full checkpoint first (see confirm_write).
    Evidence first = read_evidence(pool.path, main_file(conn));
    if (complete(first)) {
      pool.guard.baseline = first;
      pool.guard.have_baseline = true;
    }
    return {};
  }
  sqlite3_file* const file = conn != nullptr ? main_file(conn) : nullptr;
  Evidence now = read_evidence(pool.path, file);
  auto what = difference(pool.guard.baseline, now);
  // Our own writes (a checkpoint here, every commit in rollback-journal mode) put the
  // header and the length back after a copy or truncation that landed just before
  // them, so the header alone can look sound over a broken file; the writes themselves
  // were watched (see guard_files.hpp). No difference means the path was there.
  if (!what && file != nullptr) {
    if (auto change = foreign_change(file, now.path_stat)) what = Difference{std::move(*change)};
  }
  if (!what) return {};
  if (fresh_set(pool.guard.baseline, now)) {
    forget_baseline(pool);
    return {.stale = std::nullopt, .replaced = true};
  }
  return {.stale = std::move(what)};
}

// Gives the turn-holding caller a fresh look when the pool is stale: sound again once
// tally-admin left a restore mark other than the one seen when the pool went stale
// (only a restore that completed writes one), and only once every connection to the
// old file is closed, since SQLite shares one -shm mapping among all of this process's
// connections to a file, and a new one would use the old mapping, never the -shm now
// beside the file. Nothing else makes a stale file sound: matching evidence, a commit
// or a whole new file at the path may all come from the same careless hand.
// REQUIRES: the writer turn, no other lock.
void try_recover(PoolState& pool) {
  close_outdated_idle(pool);
  const bool old_ones_open = open_count(pool) > 0;
  const std::string mark = restore_mark(pool.path);
  MutexLock lock(pool.guard.mu);
  if (!pool.guard.stale.load(std::memory_order_acquire)) return;
  if (mark.empty() || mark == pool.guard.mark_at_stale || old_ones_open) return;
  pool.guard.reported = false;
  forget_baseline(pool);
  pool.guard.stale.store(false, std::memory_order_release);
  log::server_line(pool.path + " was restored by tally-admin: inserts and listings are served.");
}

}  // namespace

std::string restore_mark(const std::string& path) {
  std::ifstream in(path + restore_mark_suffix, std::ios::binary);
  std::string token{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return token.substr(0, 64);
}

Evidence read_evidence(const std::string& path, sqlite3_file* file) {
  Evidence e;
  if (::stat(path.c_str(), &e.path_stat) == 0) {
    e.file = FileId{e.path_stat.st_dev, e.path_stat.st_ino};
    e.size = e.path_stat.st_size;
  }
  // Through the connection's own descriptor: a descriptor of our own would have to stay
  // open, since closing any descriptor of a file lets go of every lock this process
  // holds on it, SQLite's included. The bytes are the file's, never the -wal's.
  if (file != nullptr && file->pMethods != nullptr &&
      file->pMethods->xRead(file, e.header.data(), static_cast<int>(e.header.size()), 0) ==
          SQLITE_OK) {
    e.header_read = true;
    e.wal = write_ahead_log(e.header.data());
  }
  if (e.wal || file == nullptr) {
    e.wal_file = stat_id(path + "-wal");
    e.shm_file = stat_id(path + "-shm");
  }
  return e;
}

bool complete(const Evidence& e) {
  return e.file && e.header_read && (!e.wal || (e.wal_file && e.shm_file));
}

std::optional<Difference> difference(const Evidence& baseline, const Evidence& now) {
  if (!now.file || now.file != baseline.file) return Difference{"was renamed over or deleted"};
  // Only in rollback-journal mode: with a -wal, a checkpoint under way has written the
  // header before the pages after it.
  if (now.size == 0 || (now.header_read && !now.wal && shorter_than_header(now))) {
    return Difference{"was truncated"};
  }
  if (now.header_read &&
      !std::equal(now.header.begin(), now.header.begin() + fixed_bytes, baseline.header.begin())) {
    return Difference{"was overwritten in place"};
  }
  if (baseline.wal && now.wal_file != baseline.wal_file)
    return Difference{"lost its -wal (deleted or replaced)", true};
  if (baseline.wal && now.shm_file != baseline.shm_file)
    return Difference{"lost its -shm (deleted or replaced)", true};
  return std::nullopt;
}

// A full or truncating checkpoint waits for other connections through the busy handler,
// which suspends the request: it runs outside the guard's lock, since no lock may be
// held across a suspension (another request on the same worker would block its thread
// on it). A passive checkpoint never waits.
std::expected<void, Error> confirm_write(PoolState& pool, Connection& conn) {
  bool need_baseline;
  bool sound;
  {
    MutexLock lock(pool.guard.mu);
    if (pool.guard.stale.load(std::memory_order_acquire))
      return std::unexpected(stale_error(pool.path));
    need_baseline = !pool.guard.have_baseline;
  }
  // The header the baseline keeps must be the one later checkpoints write: after a
  // restore through the -wal the file's own still is the old one.
  if (need_baseline) {
    sqlite3_wal_checkpoint_v2(conn.raw, "main", SQLITE_CHECKPOINT_FULL, nullptr, nullptr);
  }
  {
    MutexLock lock(pool.guard.mu);
    if (pool.guard.stale.load(std::memory_order_acquire))
      return std::unexpected(stale_error(pool.path));
    const Verdict verdict = judge(pool, conn.raw);
    if (verdict.replaced) {
      // Served from now on; but a connection still on the old file wrote into that.
      if (file_has_moved(conn)) return std::unexpected(stale_error(pool.path));
      return {};
    }
    if (verdict.stale) go_stale(pool, *verdict.stale);
    sound = !verdict.stale;
  }
  // Outside the guard's lock: a checkpoint copies a thousand frames and more, and every
  // connection opened meanwhile waits for that lock (confirm_by_path). The writer turn
  // still keeps other writers out, and conn's lock other users of conn.
  if (sound) {
    checkpoint_when_due(conn);
    return {};
  }
  rescue_frames(pool, conn.raw);
  return std::unexpected(stale_error(pool.path));
}

void rescue_frames(PoolState& pool, sqlite3* conn) {
  {
    MutexLock lock(pool.guard.mu);
    if (!pool.guard.rescue) return;
  }
  if (sqlite3_wal_checkpoint_v2(conn, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) !=
      SQLITE_OK) {
    return;
  }
  MutexLock lock(pool.guard.mu);
  pool.guard.rescue = false;
}

std::expected<void, Error> confirm_by_path(PoolState& pool) {
  MutexLock lock(pool.guard.mu);
  // While stale nothing is opened: a new connection would share the old -shm mapping
  // and keep it alive, and a file that replaced ours would pick up our -wal.
  if (pool.guard.stale.load(std::memory_order_acquire))
    return std::unexpected(stale_error(pool.path));
  const Verdict verdict = judge(pool, nullptr);
  if (!verdict.stale) return {};
  go_stale(pool, *verdict.stale);
  return std::unexpected(stale_error(pool.path));
}

std::expected<void, Error> admit(PoolState& pool, bool turn_held) {
  if (!pool.guard.stale.load(std::memory_order_acquire)) return {};
  if (turn_held) {
    try_recover(pool);
  } else {
    WriterTurn turn;
    if (turn.take(pool.writers, SteadyClock::now() + std::chrono::milliseconds{100})) {
      try_recover(pool);
    }
  }
  if (pool.guard.stale.load(std::memory_order_acquire))
    return std::unexpected(stale_error(pool.path));
  return {};
}

}  // namespace tally::store

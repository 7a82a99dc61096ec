#include "store/guard_files.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <new>

#include "base/thread_annotations.hpp"
#include "store/file_header.hpp"

namespace tally::store {
namespace {

constexpr const char* vfs_name = "tally-guarded";

// The file at a path as stat sees it. Times to the nanosecond: a change made after a
// stat of ours gets a new change time on file systems with fine-grained stamps, even
// within the same clock tick.
struct FileStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
  bool same_file(const FileStamp& other) const {
    return exists && other.exists && dev == other.dev && ino == other.ino;
  }
};

FileStamp stamp_of(const struct stat& st) {
  return {true,
          st.st_dev,
          st.st_ino,
          st.st_size,
          st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec};
}

FileStamp stamp_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return stamp_of(st);
}

// One database file (a path and the inode first found there) open in this process,
// shared by every connection to it.
struct Watch {
  Watch(std::string file, const FileStamp& first) : path(std::move(file)), ref(first) {}
  const std::string path;
  Mutex mu;
  // The file as our last own write or look left it; the inode never changes.
  FileStamp ref GUARDED_BY(mu);
  int holders GUARDED_BY(mu) = 0;  // our connections that hold a lock on it
  // The header's change counter and journal format as last seen; none before the
  // first look under a lock.
  std::optional<std::uint32_t> counter GUARDED_BY(mu);
  bool wal GUARDED_BY(mu) = false;
  std::optional<std::string> seen GUARDED_BY(mu);  // the first foreign change
};

Mutex registry_mu;
std::map<std::string, std::weak_ptr<Watch>> registry GUARDED_BY(registry_mu);

// The watch of the file now at path: the one shared with the other connections to it,
// or a new one when there is none, the path now holds another file, or the one there
// already saw a foreign change (the guard lets a file be served again only once every
// connection that saw it was closed).
std::shared_ptr<Watch> watch_for(const std::string& path) {
  const FileStamp now = stamp_of(path);
  MutexLock lock(registry_mu);
  std::weak_ptr<Watch>& slot = registry[path];
  if (auto known = slot.lock()) {
    MutexLock watch_lock(known->mu);
    if (known->ref.same_file(now) && !known->seen) return known;
  }
  auto made = std::make_shared<Watch>(path, now);
  slot = made;
  return made;
}

void note(Watch& w, const FileStamp& now) REQUIRES(w.mu) {
  if (w.seen) return;
  if (!now.same_file(w.ref)) {
    w.seen = "was renamed over or deleted";
  } else if (now.size == 0) {
    w.seen = "was truncated";
  } else {
    w.seen = "was changed in place by another program (copied over or truncated)";
  }
}

// Whether the header is that of a whole commit into a file of size bytes: the page
// count is valid for the change counter and accounts for every byte.
bool whole_commit(const std::array<unsigned char, header_bytes>& h, off_t size) {
  if (size <= 0 || !has_magic(h.data())) return false;
  const std::optional<std::uint64_t> length = header_file_length(h.data());
  return length && *length == static_cast<std::uint64_t>(size);
}

// Looks at the file now. While a connection of ours holds the lock every change must be
// ours; while none does, a rollback-journal file may have taken another connection's
// commit, which raises the change counter and leaves a whole header. The first look
// under a lock only learns the header. inner: a file of ours to read the header with;
// now: the file's stamp, just taken.
void look(Watch& w, sqlite3_file* inner, bool under_our_lock, const FileStamp& now) REQUIRES(w.mu) {
  if (now == w.ref && w.counter) return;
  if (!now.same_file(w.ref)) return note(w, now);
  if (w.counter && (under_our_lock || w.wal)) return note(w, now);
  std::array<unsigned char, header_bytes> h{};
  // A short read fills with zeros, which no whole header is.
  (void)inner->pMethods->xRead(inner, h.data(), static_cast<int>(h.size()), 0);
  const std::uint32_t counter = change_counter(h.data());
  if (w.counter &&
      !(whole_commit(h, now.size) && static_cast<std::int32_t>(counter - *w.counter) > 0)) {
    return note(w, now);
  }
  w.ref = now;
  w.counter = counter;
  w.wal = write_ahead_log(h.data());
}

// The layer's file: its own part, then the default layer's file.
struct GuardedFile {
  sqlite3_file base;
  sqlite3_file* inner;
  std::shared_ptr<Watch> watch;
  int level;
};
constexpr std::size_t inner_at = (sizeof(GuardedFile) + alignof(std::max_align_t) - 1) /
                                 alignof(std::max_align_t) * alignof(std::max_align_t);

GuardedFile& self(sqlite3_file* f) { return *reinterpret_cast<GuardedFile*>(f); }
sqlite3_file* inner(sqlite3_file* f) { return self(f).inner; }

// Runs one write of ours, judging the file just before it and taking its stamp just
// after, so that a foreign change between two writes of ours is never taken for ours.
template <class Write>
int bracketed(sqlite3_file* f, Write write, const void* data, int amount, sqlite3_int64 at) {
  Watch& w = *self(f).watch;
  MutexLock lock(w.mu);
  look(w, inner(f), true, stamp_of(w.path));
  const int rc = write();
  const FileStamp now = stamp_of(w.path);
  if (now.same_file(w.ref)) {
    w.ref = now;
  } else {
    note(w, now);
  }
  if (rc == SQLITE_OK && at == 0 && amount >= static_cast<int>(header_bytes) && data) {
    const auto* h = static_cast<const unsigned char*>(data);
    w.counter = change_counter(h);
    w.wal = write_ahead_log(h);
  }
  return rc;
}

int guarded_close(sqlite3_file* f) {
  GuardedFile& g = self(f);
  if (g.level != SQLITE_LOCK_NONE) {
    MutexLock lock(g.watch->mu);
    --g.watch->holders;
  }
  const int rc = g.inner->pMethods ? g.inner->pMethods->xClose(g.inner) : SQLITE_OK;
  g.watch.~shared_ptr();
  return rc;
}
int guarded_read(sqlite3_file* f, void* data, int amount, sqlite3_int64 at) {
  return inner(f)->pMethods->xRead(inner(f), data, amount, at);
}
int guarded_write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 at) {
  return bracketed(
      f, [&] { return inner(f)->pMethods->xWrite(inner(f), data, amount, at); }, data, amount, at);
}
int guarded_truncate(sqlite3_file* f, sqlite3_int64 size) {
  return bracketed(
      f, [&] { return inner(f)->pMethods->xTruncate(inner(f), size); }, nullptr, 0, -1);
}
int guarded_sync(sqlite3_file* f, int flags) { return inner(f)->pMethods->xSync(inner(f), flags); }
int guarded_file_size(sqlite3_file* f, sqlite3_int64* size) {
  return inner(f)->pMethods->xFileSize(inner(f), size);
}
int guarded_lock(sqlite3_file* f, int level) {
  GuardedFile& g = self(f);
  const int rc = g.inner->pMethods->xLock(g.inner, level);
  if (rc != SQLITE_OK) return rc;
  if (g.level == SQLITE_LOCK_NONE && level != SQLITE_LOCK_NONE) {
    MutexLock lock(g.watch->mu);
    look(*g.watch, g.inner, g.watch->holders > 0, stamp_of(g.watch->path));
    ++g.watch->holders;
  }
  g.level = level;
  return rc;
}
int guarded_unlock(sqlite3_file* f, int level) {
  GuardedFile& g = self(f);
  const int rc = g.inner->pMethods->xUnlock(g.inner, level);
  if (rc != SQLITE_OK) return rc;
  if (g.level != SQLITE_LOCK_NONE && level == SQLITE_LOCK_NONE) {
    MutexLock lock(g.watch->mu);
    look(*g.watch, g.inner, true, stamp_of(g.watch->path));
    --g.watch->holders;
  }
  g.level = level;
  return rc;
}
int guarded_check_reserved(sqlite3_file* f, int* out) {
  return inner(f)->pMethods->xCheckReservedLock(inner(f), out);
}
int guarded_file_control(sqlite3_file* f, int op, void* arg) {
  // A size hint may grow the file: a write like any other.
  if (op == SQLITE_FCNTL_SIZE_HINT) {
    return bracketed(
        f, [&] { return inner(f)->pMethods->xFileControl(inner(f), op, arg); }, nullptr, 0, -1);
  }
  return inner(f)->pMethods->xFileControl(inner(f), op, arg);
}
int guarded_sector_size(sqlite3_file* f) { return inner(f)->pMethods->xSectorSize(inner(f)); }
int guarded_device(sqlite3_file* f) { return inner(f)->pMethods->xDeviceCharacteristics(inner(f)); }
int guarded_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return inner(f)->pMethods->xShmMap(inner(f), region, size, extend, out);
}
int guarded_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return inner(f)->pMethods->xShmLock(inner(f), offset, n, flags);
}
void guarded_shm_barrier(sqlite3_file* f) { inner(f)->pMethods->xShmBarrier(inner(f)); }
int guarded_shm_unmap(sqlite3_file* f, int remove) {
  return inner(f)->pMethods->xShmUnmap(inner(f), remove);
}
int guarded_fetch(sqlite3_file* f, sqlite3_int64 at, int amount, void** out) {
  return inner(f)->pMethods->xFetch(inner(f), at, amount, out);
}
int guarded_unfetch(sqlite3_file* f, sqlite3_int64 at, void* page) {
  return inner(f)->pMethods->xUnfetch(inner(f), at, page);
}

const sqlite3_io_methods guarded_methods = {
    3,
    guarded_close,
    guarded_read,
    guarded_write,
    guarded_truncate,
    guarded_sync,
    guarded_file_size,
    guarded_lock,
    guarded_unlock,
    guarded_check_reserved,
    guarded_file_control,
    guarded_sector_size,
    guarded_device,
    guarded_shm_map,
    guarded_shm_lock,
    guarded_shm_barrier,
    guarded_shm_unmap,
    guarded_fetch,
    guarded_unfetch,
};

sqlite3_vfs* default_layer = nullptr;
sqlite3_vfs guarded_layer{};

// Database files get the layer's methods; every other file (journals, the -wal) is the
// default layer's own, opened in place, which the larger size leaves room for.
int guarded_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
  if ((flags & SQLITE_OPEN_MAIN_DB) == 0 || name == nullptr) {
    return default_layer->xOpen(default_layer, name, f, flags, out);
  }
  auto* g = reinterpret_cast<GuardedFile*>(f);
  g->base.pMethods = nullptr;
  g->inner = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + inner_at);
  g->inner->pMethods = nullptr;
  const int rc = default_layer->xOpen(default_layer, name, g->inner, flags, out);
  if (rc != SQLITE_OK || g->inner->pMethods == nullptr) {
    if (g->inner->pMethods) g->inner->pMethods->xClose(g->inner);
    return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
  }
  new (&g->watch) std::shared_ptr<Watch>(watch_for(name));
  g->level = SQLITE_LOCK_NONE;
  g->base.pMethods = &guarded_methods;
  return SQLITE_OK;
}

// The first foreign change seen in file (nothing for a file of another layer), after a
// look with taken, a stamp the caller took of the path, or one taken now. One taken
// before the lock may predate a change that another look of ours accepted since
// (another connection's commit), so a stamp that differs from the last look's is taken
// again.
std::optional<std::string> watched_change(sqlite3_file* file, std::optional<FileStamp> taken) {
  if (file == nullptr || file->pMethods != &guarded_methods) return std::nullopt;
  Watch& w = *self(file).watch;
  MutexLock lock(w.mu);
  const FileStamp now = taken && *taken == w.ref ? *taken : stamp_of(w.path);
  look(w, inner(file), w.holders > 0, now);
  return w.seen;
}

}  // namespace

const char* guarded_files() {
  static const bool registered = [] {
    default_layer = sqlite3_vfs_find(nullptr);
    if (default_layer == nullptr || default_layer->iVersion < 1) return false;
    guarded_layer = *default_layer;
    guarded_layer.zName = vfs_name;
    guarded_layer.pNext = nullptr;
    guarded_layer.szOsFile = static_cast<int>(inner_at) + default_layer->szOsFile;
    guarded_layer.xOpen = guarded_open;
    return sqlite3_vfs_register(&guarded_layer, 0) == SQLITE_OK;
  }();
  return registered ? vfs_name : nullptr;
}

sqlite3_file* main_file(sqlite3* conn) {
  sqlite3_file* f = nullptr;
  if (sqlite3_file_control(conn, "main", SQLITE_FCNTL_FILE_POINTER, &f) != SQLITE_OK)
    return nullptr;
  return f;
}

std::optional<std::string> foreign_change(sqlite3* conn) {
  return watched_change(main_file(conn), std::nullopt);
}

std::optional<std::string> foreign_change(sqlite3_file* file, const struct stat& path_stat) {
  return watched_change(file, stamp_of(path_stat));
}

}  // namespace tally::store

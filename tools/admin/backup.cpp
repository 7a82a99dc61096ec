// backup and restore. Both write a new file beside its destination and rename it into
// place, so that a reader of the destination path sees the old file or the new one,
// never a part of either.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>

#include "admin/commands.hpp"
#include "admin/contract.hpp"

namespace tally::admin {
namespace {

namespace fs = std::filesystem;

std::string errno_text() { return std::generic_category().message(errno); }

std::string directory_of(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? "." : parent.string();
}

Result<void> fsync_path(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return Error("cannot open " + path + ": " + errno_text());
  const bool synced = ::fsync(fd) == 0;
  const std::string reason = synced ? "" : errno_text();
  ::close(fd);
  if (!synced) return Error("cannot sync " + path + ": " + reason);
  return {};
}

// A new, empty file beside target, removed again unless kept.
class TempFile {
 public:
  static Result<TempFile> beside(const std::string& target) {
    std::string pattern = directory_of(target) + "/." + fs::path(target).filename().string() +
                          ".tmp-XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) return Error("cannot create a file beside " + target + ": " + errno_text());
    ::close(fd);
    return TempFile(std::move(pattern));
  }
  TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

  // Syncs the file, renames it to target and syncs the directory, so that the new name
  // survives a power loss.
  Result<void> move_to(const std::string& target) {
    if (auto synced = fsync_path(path_, O_RDONLY); !synced) return synced;
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      return Error("cannot rename " + path_ + " to " + target + ": " + errno_text());
    }
    path_.clear();
    return fsync_path(directory_of(target), O_RDONLY | O_DIRECTORY);
  }

 private:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Copies from into a new file beside target, in journal mode (or the mode the copy
// has when none is given), and renames it into place.
Result<void> write_copy(sqlite3* from, const std::string& target, std::optional<std::string> mode) {
  auto temp = TempFile::beside(target);
  if (!temp) return Error(temp.error());
  {
    auto copy = open_db(temp->path(), SQLITE_OPEN_READWRITE);
    if (!copy) return Error(copy.error());
    if (auto copied = copy_database(from, copy->get()); !copied) return Error(copied.error());
    if (mode) {
      if (auto set = set_journal_mode(copy->get(), *mode); !set) return Error(set.error());
    }
  }
  return temp->move_to(target);
}

// The problems that keep FILE from being restored: damage, or tables the service cannot
// use. Rows are not judged: a backup with one unreadable row is still worth restoring.
Result<Problems> restore_problems(sqlite3* file) {
  auto damage = integrity_problems(file);
  if (!damage) return Error(damage.error());
  auto structure = structure_problems(file);
  if (!structure) return Error(structure.error());
  damage->insert(damage->end(), structure->begin(), structure->end());
  return damage;
}

// The journal mode of the live database, or nothing when it is missing or unreadable.
std::optional<std::string> live_journal_mode(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  auto db = open_db(path, SQLITE_OPEN_READONLY);
  if (!db) return std::nullopt;
  auto mode = journal_mode(db->get());
  if (!mode) return std::nullopt;
  return *mode;
}

// A rollback-journal (or missing, or broken) database: the copy is renamed into place
// while a write transaction on the old file keeps tallyd's inserts waiting, so that none
// is half written when the name changes. tallyd notices the rename on its next request.
Result<void> restore_by_rename(sqlite3* file, const std::string& db_path,
                               const std::optional<std::string>& mode) {
  Db live;  // declared first: the transaction ends before the connection closes
  std::optional<Transaction> holding;
  if (mode) {
    auto opened = open_db(db_path, SQLITE_OPEN_READWRITE);
    if (!opened) return Error(opened.error());
    live = std::move(*opened);
    auto begun = Transaction::begin(live.get());
    if (!begun) return Error(begun.error());
    holding.emplace(std::move(*begun));
  } else {
    // A journal left by a file SQLite cannot read must not be played into the new one.
    for (const char* suffix : {"-journal", "-wal", "-shm"}) ::unlink((db_path + suffix).c_str());
  }
  return write_copy(file, db_path, mode);
}

}  // namespace

int run_backup(const Options& o) {
  const std::string& target = *o.argument;
  auto db = open_existing(o.db, SQLITE_OPEN_READONLY);
  if (!db) return fail(db.error());
  // The copy is one self-contained file whatever the database's mode: no -wal beside it.
  auto written = write_copy(db->get(), target, "delete");
  if (!written) return fail("cannot back up " + o.db + " to " + target + ": " + written.error());
  std::cout << "backed up " << o.db << " to " << target << '\n';
  return kOk;
}

int run_restore(const Options& o) {
  const std::string& source = *o.argument;
  std::error_code ec;
  if (!fs::exists(source, ec)) return fail("no such file: " + source);
  auto file = open_db(source, SQLITE_OPEN_READONLY);
  if (!file) return fail(file.error());
  auto problems = restore_problems(file->get());
  if (!problems) return fail("cannot read " + source + ": " + problems.error());
  if (!problems->empty()) {
    std::string message = source + " is not restored:";
    for (const auto& line : *problems) message += "\n  " + line;
    return fail(message);
  }
  const auto mode = live_journal_mode(o.db);
  Result<void> restored;
  if (mode == "wal") {
    // tallyd's connections share the -wal and -shm files by name, so a renamed file
    // would mix two databases in them; the pages are copied into the open database in
    // one transaction instead.
    auto live = open_db(o.db, SQLITE_OPEN_READWRITE);
    restored = live ? copy_database(file->get(), live->get()) : Result<void>(Error(live.error()));
  } else {
    restored = restore_by_rename(file->get(), o.db, mode);
  }
  if (!restored) return fail("cannot restore " + source + " to " + o.db + ": " + restored.error());
  std::cout << "restored " << o.db << " from " << source << '\n';
  return kOk;
}

}  // namespace tally::admin

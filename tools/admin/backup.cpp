// backup and restore. A backup is written beside its destination and renamed into
// place. A restore copies the backup's pages into the open database in one write
// transaction, in either journal mode, so that tallyd's readers and writers wait for it
// and then see the whole new file, and the file keeps its owner and mode; only a
// database that SQLite cannot read at all is replaced by a rename.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "admin/commands.hpp"
#include "admin/contract.hpp"
#include "admin/files.hpp"
#include "admin/schema.hpp"
#include "store/store.hpp"

namespace tally::admin {
namespace {

// How many of a refused file's problems the refusal lists; check lists them all.
constexpr std::size_t kProblemsListed = 5;

// Copies from into temp (made beside target), in journal mode (or the mode the copy has
// when none is given), and renames it to target.
Result<void> write_copy(sqlite3* from, TempFile temp, const std::string& target,
                        const std::optional<std::string>& mode) {
  {
    auto copy = open_db(temp.path(), SQLITE_OPEN_READWRITE);
    if (!copy) return Failed(copy.error());
    if (auto copied = copy_database(from, copy->get()); !copied) return Failed(copied.error());
    if (mode) {
      if (auto set = set_journal_mode(copy->get(), *mode); !set) return Failed(set.error());
    }
  }
  return temp.move_to(target);
}

TempFile::Like like_file(const FileIdentity& file) { return {file.uid, file.gid, file.mode}; }

// The refusal of a file with problems: the first few, and the next step.
std::string problems_refusal(const std::string& file, const Problems& problems,
                             const std::string& next_step) {
  const std::size_t n = problems.size();
  std::string message = file + " is not restored: " + std::to_string(n) +
                        (n == 1 ? " problem" : " problems") +
                        " that check reports; nothing was "
                        "changed:";
  for (std::size_t i = 0; i < std::min(n, kProblemsListed); ++i) message += "\n  " + problems[i];
  if (n > kProblemsListed) {
    message += "\n  ... and " + std::to_string(n - kProblemsListed) +
               " more (tally-admin check --db " + file + " lists them all)";
  }
  return message + "\n" + next_step;
}

// Damage and tables the service cannot use keep a file out whatever the options; rows
// and hashes that check reports keep it out unless forced, since a backup with one bad
// row may still be the best there is. Gives the refusal, or nothing.
Result<std::optional<std::string>> restore_refusal(sqlite3* file, const Options& o) {
  const std::string& source = *o.argument;
  auto damage = problems_found(file, {integrity_problems, structure_problems});
  if (!damage) return Failed(damage.error());
  if (!damage->empty()) {
    return problems_refusal(source, *damage,
                            "restore a backup that tally-admin check --db FILE passes");
  }
  if (o.force) return std::nullopt;
  // The rest of what check reports: the integrity check above reads every page, and is
  // not run twice.
  auto rest = problems_found(file, {row_problems, hash_problems});
  if (!rest) return Failed(rest.error());
  if (rest->empty()) return std::nullopt;
  return problems_refusal(source, *rest,
                          "fix them in " + source + ", or give --force to restore it anyway");
}

// The open live database when SQLite can read it; nothing when it is missing or is no
// database (then it is replaced by a rename).
Result<Db> open_readable_live(const std::string& path) {
  auto db = open_db(path, SQLITE_OPEN_READWRITE);
  if (!db) return Failed(db.error());
  if (auto tables = count_tables(db->get()); !tables) {
    const int code = sqlite3_errcode(db->get());
    if (code == SQLITE_NOTADB || code == SQLITE_CORRUPT) return Db();
    return Failed(tables.error());
  }
  return db;
}

// A missing or unreadable database: the copy, with the old file's owner and mode, is
// renamed into place. A journal left by a file SQLite cannot read must not be played
// into the new one.
Result<void> replace_by_rename(sqlite3* file, const std::string& db_path,
                               const std::optional<FileIdentity>& old) {
  TempFile::Like like;
  if (old) like = like_file(*old);
  auto temp = TempFile::beside(db_path, like);  // fails before anything is removed
  if (!temp) return Failed(temp.error());
  for (const char* suffix : {"-journal", "-wal", "-shm"}) ::unlink((db_path + suffix).c_str());
  return write_copy(file, std::move(*temp), db_path, std::nullopt);
}

// Opens the restored file afresh, as tallyd would, and reads each table; and makes sure
// that the files SQLite keeps beside it belong to the database's owner, who runs the
// service. Gives what would stop the service, or nothing.
std::optional<std::string> service_blocker(const std::string& db_path,
                                           const std::optional<FileIdentity>& before) {
  const auto now = identify(db_path);
  if (!now) return "it is gone";
  if (before && (now->uid != before->uid || now->gid != before->gid || now->mode != before->mode)) {
    return "it was " + describe_owner(*before) + " and is now " + describe_owner(*now);
  }
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    const auto beside = identify(db_path + suffix);
    if (beside && beside->uid != now->uid) {
      return db_path + suffix + " has " + describe_owner(*beside) + ", the database " +
             describe_owner(*now);
    }
  }
  auto db = open_db(db_path, SQLITE_OPEN_READWRITE);
  if (!db) return db.error();
  for (const char* table : kTables) {
    const std::string sql = std::string("SELECT * FROM ") + table + " LIMIT 1";
    auto s = prepare(db->get(), sql.c_str());
    if (!s) return s.error();
    const int rc = sqlite3_step(s->get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return sqlite3_errmsg(db->get());
  }
  return std::nullopt;
}

// What makes FILE no source for a restore, or nothing.
std::optional<std::string> source_refusal(const std::string& source, const std::string& db) {
  const auto file = identify(source);
  if (!file) return "no such file: " + source;
  if (file->directory) return source + " is a directory; name the backup file in it";
  if (same_file(source, db)) {
    return source +
           " is the database itself; restore from a copy made with: tally-admin "
           "backup FILE";
  }
  return std::nullopt;
}

// Puts file's pages in place of db_path's; see the comment at the top.
Result<void> install(sqlite3* file, const std::string& db_path) {
  const auto before = identify(db_path);
  if (before) {
    if (auto allowed = require_writable(db_path, *before); !allowed) return allowed;
  }
  Result<void> done;
  auto live = before ? open_readable_live(db_path) : Result<Db>(Db());
  if (!live) return Failed(live.error());
  if (*live) {
    done = copy_database(file, live->get());
  } else {
    done = replace_by_rename(file, db_path, before);
  }
  if (!done) return done;
  if (auto blocker = service_blocker(db_path, before)) {
    return Failed("the contents were copied, but tallyd could not use the file: " + *blocker);
  }
  return {};
}

// Leaves a new restore mark beside db_path: a running tallyd that stopped serving a file
// changed under it serves it again once it sees a mark it has not seen before, and only
// a restore that completed leaves one.
Result<void> leave_restore_mark(const std::string& db_path) {
  const std::string mark = db_path + store::restore_mark_suffix;
  const auto file = identify(db_path);
  TempFile::Like like;
  if (file) like = {file->uid, file->gid, 0644};
  auto temp = TempFile::beside(mark, like);
  if (!temp) return Failed(temp.error());
  std::random_device random;
  std::string token;
  for (int i = 0; i < 4; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(random()));
    token += part;
  }
  {
    std::ofstream out(temp->path(), std::ios::binary | std::ios::trunc);
    out << token << '\n';
    if (!out.flush()) return Failed("cannot write " + temp->path());
  }
  return temp->move_to(mark);
}

}  // namespace

int run_backup(const Options& o) {
  const std::string& target = *o.argument;
  auto db = open_existing(o.db, SQLITE_OPEN_READONLY);
  if (!db) return fail(db.error());
  const auto live = identify(o.db);
  TempFile::Like like{std::nullopt, 0, live ? live->mode : mode_t{0644}};
  if (const auto existing = identify(target)) {
    if (same_file(target, o.db)) {
      return fail(target +
                  " is the database itself; nothing was written; back up to another "
                  "file");
    }
    if (!existing->regular) return fail(target + " is not a regular file; name a new file");
    if (!o.force) {
      return fail(target +
                  " already exists; nothing was written; choose a new name, or give "
                  "--force to replace it");
    }
    like = like_file(*existing);
  }
  // The copy is one self-contained file whatever the database's mode: no -wal beside it.
  auto temp = TempFile::beside(target, like);
  auto written = temp ? write_copy(db->get(), std::move(*temp), target, "delete")
                      : Result<void>(Failed(temp.error()));
  if (!written) return fail("cannot back up " + o.db + " to " + target + ": " + written.error());
  std::cout << "backed up " << o.db << " to " << target << '\n';
  return kOk;
}

int run_restore(const Options& o) {
  const std::string& source = *o.argument;
  if (auto refused = source_refusal(source, o.db)) return fail(*refused);
  auto file = open_db(source, SQLITE_OPEN_READONLY);
  if (!file) return fail(file.error());
  auto refusal = restore_refusal(file->get(), o);
  if (!refusal) return fail("cannot read " + source + ": " + refusal.error());
  if (*refusal) return fail(**refusal);
  if (auto made = make_parent_directories(o.db); !made) return fail(made.error());
  if (auto restored = install(file->get(), o.db); !restored) {
    return fail("cannot restore " + source + " to " + o.db + ": " + restored.error());
  }
  if (auto marked = leave_restore_mark(o.db); !marked) {
    return fail("restored " + o.db + " from " + source +
                ", but a running tallyd will not "
                "serve it until it is restarted: " +
                marked.error());
  }
  std::cout << "restored " << o.db << " from " << source << '\n';
  return kOk;
}

}  // namespace tally::admin

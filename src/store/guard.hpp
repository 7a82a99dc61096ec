#pragma once
// Whether the database file under the pool is still the file the pool opened. A file
// renamed over, overwritten in place or truncated, or a -wal or -shm deleted, while our
// connections hold the old ones, lets SQLite acknowledge inserts into a file nobody will
// read again, or mix pages of two databases. So every insert is confirmed against the
// evidence taken when the file was first seen, before it is answered; once the evidence
// differs the pool refuses every operation until tally-admin restores the file (it
// leaves a new mark beside it when done) or the process is restarted: the evidence may
// well match again later (our own next write puts page 1 back, a copy's last block
// rewrites the header), and that makes the file no sounder. One difference, found
// while the pool is sound, keeps it sound: a whole new set of files at the path
// (another file, and in write-ahead-log mode none of the old -wal and -shm beside it),
// as a restore renamed into place leaves it, restore mark or not. A connection opened
// on it shares nothing with ours, so it is served from then on, and the connections to
// the old file are closed as they come back.
#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "store/file_header.hpp"
#include "store/store.hpp"

struct sqlite3;
struct sqlite3_file;

namespace tally::store {

struct PoolState;
struct Connection;

// The token in the restore mark beside the database at path; empty when there is none.
std::string restore_mark(const std::string& path);

// Device and inode of a file; absent when it does not exist.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// What is looked at: the file's identity and size, its header (of which the first 24
// bytes, the magic text, the page size, the journal format and the reserved space, no
// write of SQLite's changes in either journal mode, and the page count says how long
// the file must be), and in write-ahead-log mode the identities of the -wal and -shm
// beside it.
struct Evidence {
  std::optional<FileId> file;
  off_t size = 0;
  struct stat path_stat {};  // the whole stat file and size came from, when file is set
  std::array<unsigned char, header_bytes> header{};
  bool header_read = false;
  bool wal = false;
  std::optional<FileId> wal_file;
  std::optional<FileId> shm_file;
};

// The evidence now: a stat of the path and the header of file, a connection's database
// file (main_file in guard_files.hpp), when given, and stats of the -wal and -shm in
// write-ahead-log mode (always when file is not given). Four system calls with a file in
// write-ahead-log mode (three stats and the read of the header), two in rollback-journal
// mode, three without a file. REQUIRES: the lock of file's connection, when given.
Evidence read_evidence(const std::string& path, sqlite3_file* file);

// Whether the evidence is complete enough to be a baseline: the file has its header,
// and in write-ahead-log mode its -wal and -shm exist.
bool complete(const Evidence& e);

// A difference from the baseline: what was seen, as the console says it ("was renamed
// over or deleted", ...), and whether it is the -wal or the -shm that was taken away
// from a file that is otherwise still ours (its frames can then be rescued).
struct Difference {
  std::string what;
  bool lost_wal_or_shm = false;
};

// What differs between the baseline and now; nothing when now matches.
std::optional<Difference> difference(const Evidence& baseline, const Evidence& now);

// Before an operation: nothing when the pool is sound; when it is stale, one try to
// find it sound again (a restore mark other than the one beside the file when it went
// stale, and no connection to the old file left open) (REQUIRES the writer turn held when
// turn_held, else this takes it for the try, within a bounded wait), and the refusal when it is
// still stale. REQUIRES: no connection lock held.
std::expected<void, Error> admit(PoolState& pool, bool turn_held);

// When the pool went stale because the -wal or -shm was taken away, and the frames of
// the -wal our connections still hold are not yet in the file: copies them in through
// conn, one of those connections, before it is closed. REQUIRES: conn's lock, not the
// guard's.
void rescue_frames(PoolState& pool, sqlite3* conn);

// The same judgment as after a write, by the path alone (the header is not read):
// before a new connection is opened, so that none is opened on a file that replaced ours
// (it would pick up our -wal and -shm by name), and after a write that could not even
// be prepared (a truncated file has no tables). REQUIRES: no lock held.
std::expected<void, Error> confirm_by_path(PoolState& pool);

}  // namespace tally::store

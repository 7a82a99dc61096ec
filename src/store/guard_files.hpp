#pragma once
// Our own writes to the database file, told apart from everyone else's. The pool opens
// its connections through a thin layer over SQLite's default file layer that takes a
// stat of the file before and after each write of ours, and when a connection of ours
// takes or lets go of the file's lock. While any connection of ours holds the lock, the
// file may change only through our own writes: in rollback-journal mode every other
// writer waits for our lock, and in write-ahead-log mode nobody but us copies pages
// into the file (tally-admin runs no checkpoints). While none holds it, a change must
// look like another connection's commit: a whole header whose change counter went up.
// Anything else (a copy written over the file, a truncation, in either mode, even one
// that lands between our look and our own next write to the file) is remembered, and
// the guard refuses the pool from then on.
#include <sys/stat.h>

#include <optional>
#include <string>

struct sqlite3;
struct sqlite3_file;

namespace tally::store {

// The name to open pool connections with (sqlite3_open_v2's last argument); the layer
// is registered on the first call. Null when it could not be registered (SQLite's own
// default layer is then used, without this evidence).
const char* guarded_files();

// What another program did to the file conn has open ("was truncated", ...), looking
// now too (one stat; the header is read only when the file changed while no connection
// of ours held its lock); nothing when every change since the file was first seen was
// ours or another connection's commit. Nothing too for a connection opened otherwise.
// REQUIRES: conn's lock.
std::optional<std::string> foreign_change(sqlite3* conn);

// The same for file, a connection's database file (main_file), with path_stat, a stat
// of its path the caller has just taken (the path existed), in place of a stat of our
// own; the path is looked at again only when that stat shows a change since the last
// look. REQUIRES: the lock of file's connection.
std::optional<std::string> foreign_change(sqlite3_file* file, const struct stat& path_stat);

// The database file conn has open (SQLITE_FCNTL_FILE_POINTER); null when SQLite has
// none to give. REQUIRES: conn's lock.
sqlite3_file* main_file(sqlite3* conn);

}  // namespace tally::store

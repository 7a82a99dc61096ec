// How a subcommand's failure reaches standard error.
#include <iostream>
#include <string>

#include "admin/commands.hpp"

namespace tally::admin {

// Puts the prefix on every line of message, so "a\nb" prints two prefixed lines. The text is
// gathered first and written with one insertion. Gives kFailed, so that a subcommand can return
// the call itself.
int fail(const std::string& message) {
  std::string lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = message.find('\n', start);
    // On the last line end is npos; the count is then larger than what is left, and substr stops
    // at the end of message.
    lines += "tally-admin: " + message.substr(start, end - start) + '\n';
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::cerr << lines;
  return kFailed;
}

int fail_db(const Options& o, const std::string& error) {
  struct Hint {
    const char* error_start;
    const char* next_step;
  };
  static const Hint hints[] = {
      {"no such table",
       "tally-admin init makes the tables in a file that has none; "
       "tally-admin check lists what differs"},
      {"no such column", "tally-admin check lists what differs from the schema"},
      {"table users has no column", "tally-admin check lists what differs from the schema"},
      {"file is not a database",
       "it is no SQLite database; tally-admin restore FILE puts a "
       "backup in its place"},
      {"database disk image is malformed", "tally-admin restore FILE puts a backup in its place"},
      {"database is locked",
       "another program held it for longer than the tool waits; try "
       "again when it is done"},
      {"attempt to write a readonly database", "run tally-admin as the file's owner or as root"},
      {"unable to open database file", "run tally-admin as the file's owner or as root"},
  };
  std::string message = o.db + ": " + error;
  // The first entry that matches wins. error must begin with SQLite's own words: text with
  // something put before them gets no hint, though it is still reported.
  for (const Hint& h : hints) {
    if (error.starts_with(h.error_start)) {
      message += " (" + std::string(h.next_step) + ")";
      break;
    }
  }
  return fail(message);
}

}  // namespace tally::admin

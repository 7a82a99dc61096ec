#pragma once
// A connection of the test's own to a database file, beside whatever the code under test
// holds: for setting up tables, reading back what was stored and holding locks.
#include <sqlite3.h>

#include <string>
#include <string_view>
#include <vector>

namespace tally::testing {

using Cells = std::vector<std::string>;

class TestDb {
 public:
  // Opens path with flags; read-write opening creates the file when it is missing. There
  // is no busy time-out, so a lock conflict shows at once. A failure to open is kept and
  // given by every later call.
  explicit TestDb(const std::string& path, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ~TestDb();
  TestDb(const TestDb&) = delete;
  TestDb& operator=(const TestDb&) = delete;

  // Runs every statement of sql: "" on success, else what failed and SQLite's message.
  std::string run(std::string_view sql);
  // The same, recording a test failure when sql does not succeed.
  void exec(std::string_view sql);
  // Every row of query, each cell as text ("NULL" for a null). A test failure, and no
  // rows, when the query cannot be prepared; a test failure too when a step fails.
  std::vector<Cells> rows(std::string_view query);
  // The first cell of every row of query.
  Cells column(std::string_view query);
  // The connection itself, for what the calls above do not cover (binding blobs, stepping
  // by hand). nullptr, and a test failure, when the file could not be opened.
  sqlite3* handle();

 private:
  sqlite3* conn_ = nullptr;
  std::string open_failure_;
};

}  // namespace tally::testing

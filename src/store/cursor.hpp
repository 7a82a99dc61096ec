#pragma once
// The state behind a Cursor: its leased connection, its prepared statement and the row
// values of the current row.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "store/pool.hpp"
#include "store/reading.hpp"
#include "store/store.hpp"

namespace tally::store {

struct Column {
  std::string name;
  DeclaredKind declared = DeclaredKind::plain;
};

struct CursorState {
  Lease lease;
  sqlite3_stmt* stmt = nullptr;  // lent to the cursor until release
  bool released = false;
  bool row_current = false;
  // The columns are read at the first row: see read_columns in cursor.cpp.
  bool columns_read = false;
  std::vector<Column> columns;
  std::vector<RowValue> row;
  std::optional<Error> failure;
};

// A cursor over stmt, which has just been bound and not yet stepped. The columns are
// taken at the first row, once SQLite has prepared the statement for the schema that
// the step found.
std::unique_ptr<CursorState> make_cursor_state(Lease lease, sqlite3_stmt* stmt);

}  // namespace tally::store

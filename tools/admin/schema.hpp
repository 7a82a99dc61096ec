#pragma once
// The schema that init creates, and how a file's tables compare with it.
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "admin/sqlite.hpp"

namespace tally::admin {

// db/schema.sql byte for byte, built into the binary so that it needs no file at run
// time.
extern const std::string_view kSchema;

// The tables that kSchema makes and the service reads.
inline constexpr const char* kTables[] = {"users", "activities", "history"};

// One row of PRAGMA table_info.
struct Column {
  std::string name;
  std::string type;
  bool not_null = false;
  std::string default_value;  // as written in the schema; empty when there is none
  int pk = 0;                 // position in the primary key, 0 when not part of it
};

// The columns of table in declaration order; empty when the table does not exist.
Result<std::vector<Column>> table_columns(sqlite3* db, std::string_view table);

// The column as a declaration would write it: "tid INTEGER PRIMARY KEY".
std::string describe(const Column& column);

// How many tables the file holds (SQLite's own excluded).
Result<int> count_tables(sqlite3* db);

// One line per difference between the file's three tables and kSchema (a missing
// table, a column of another name, type, constraint or position); empty when they match.
Result<std::vector<std::string>> schema_differences(sqlite3* db);

}  // namespace tally::admin

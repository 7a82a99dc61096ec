/*
 * Compares a file's tables with the built-in schema. schema_differences runs kSchema in a
 * throwaway database, reads those columns and the file's own through the same table_columns, and
 * hands each pair to compare_table, which words the differences with describe. Nothing here writes
 * to the file being compared.
 */
#include "admin/schema.hpp"

#include <algorithm>

#include "admin/schema_sql.hpp"

namespace tally::admin {

const std::string_view kSchema = schema_sql;

namespace {

struct Table {
  std::string name;
  std::vector<Column> columns;
};

// The three tables as kSchema makes them, read back from a private in-memory database
// so that the comparison uses SQLite's own reading of the schema text.
Result<std::vector<Table>> schema_tables() {
  // Each ":memory:" connection has a database of its own, which vanishes when memory is closed on
  // return.
  auto memory = open_db(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!memory) return Failed(memory.error());
  if (auto made = exec(memory->get(), std::string(kSchema)); !made) return Failed(made.error());
  std::vector<Table> tables;
  for (const char* name : kTables) {
    auto columns = table_columns(memory->get(), name);
    if (!columns) return Failed(columns.error());
    tables.push_back({name, std::move(*columns)});
  }
  return tables;
}

// Texts are compared exactly: a default written 0 differs from one written '0'.
bool same_column(const Column& a, const Column& b) {
  return a.name == b.name && a.type == b.type && a.not_null == b.not_null &&
         a.default_value == b.default_value && a.pk == b.pk;
}

// Columns are paired by position, not by name. If the schema has a, b and the file has a, x, b,
// column 2 is reported as different and column 3 as not in the schema.
void compare_table(const Table& want, const std::vector<Column>& have,
                   std::vector<std::string>& out) {
  const std::string prefix = "table " + want.name;
  // table_columns gives an empty list for a table that does not exist.
  if (have.empty()) {
    out.push_back(prefix + " is missing");
    return;
  }
  const std::size_t n = std::max(want.columns.size(), have.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string where = prefix + ", column " + std::to_string(i + 1) + ": ";
    if (i >= have.size()) {
      out.push_back(where + "missing, the schema has \"" + describe(want.columns[i]) + "\"");
    } else if (i >= want.columns.size()) {
      out.push_back(where + "\"" + describe(have[i]) + "\" is not in the schema");
    } else if (!same_column(want.columns[i], have[i])) {
      out.push_back(where + "\"" + describe(have[i]) + "\", the schema has \"" +
                    describe(want.columns[i]) + "\"");
    }
  }
}

}  // namespace

Result<std::vector<Column>> table_columns(sqlite3* db, std::string_view table) {
  auto s = prepare(db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1)");
  if (!s) return Failed(s.error());
  bind_text(s->get(), 1, table);
  std::vector<Column> columns;
  int rc;
  while ((rc = sqlite3_step(s->get())) == SQLITE_ROW) {
    columns.push_back({column_text(s->get(), 0), column_text(s->get(), 1),
                       sqlite3_column_int(s->get(), 2) != 0, column_text(s->get(), 3),
                       sqlite3_column_int(s->get(), 4)});
  }
  // The loop also ends on an error; the columns read so far must not be returned then, as the rest
  // would seem to be missing from the table.
  if (rc != SQLITE_DONE) return Failed(sqlite3_errmsg(db));
  return columns;
}

// A column points of type INTEGER, not null, with default 0, reads "points INTEGER NOT NULL
// DEFAULT 0". Each column with a nonzero pk gets PRIMARY KEY, also when several share the key.
std::string describe(const Column& column) {
  std::string text = column.name;
  if (!column.type.empty()) text += " " + column.type;
  if (column.not_null) text += " NOT NULL";
  if (!column.default_value.empty()) text += " DEFAULT " + column.default_value;
  if (column.pk != 0) text += " PRIMARY KEY";
  return text;
}

Result<int> count_tables(sqlite3* db) {
  // In LIKE a bare underscore matches any character; escaped, it stands for itself, so a table
  // called sqlitex would still be counted. Views and indexes are not.
  auto s = prepare(db,
                   "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE "
                   "'sqlite\\_%' ESCAPE '\\'");
  if (!s) return Failed(s.error());
  if (sqlite3_step(s->get()) != SQLITE_ROW) return Failed(sqlite3_errmsg(db));
  return sqlite3_column_int(s->get(), 0);
}

Result<std::vector<std::string>> schema_differences(sqlite3* db) {
  auto wanted = schema_tables();
  if (!wanted) return Failed(wanted.error());
  std::vector<std::string> differences;
  // Only the schema's tables are looked up, so further tables in the file are no difference.
  for (const Table& want : *wanted) {
    auto have = table_columns(db, want.name);
    if (!have) return Failed(have.error());
    compare_table(want, *have, differences);
  }
  return differences;
}

}  // namespace tally::admin

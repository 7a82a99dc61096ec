/*
 * Compares a database with what the service's SQL and readers need, and words each mismatch as the
 * answer a route would give. A static description holds the expected columns by position. Table
 * definitions are compared with it, and rows are read through the store's own conversion code, so
 * that a cell is judged as the service would judge it. Findings are gathered as lines in a
 * Problems list, while a Failed result means that the reading itself broke off and there is no
 * verdict. Rows of a table with the wrong column count are not scanned, because cells are matched
 * to fields by index.
 */
#include "admin/contract.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "admin/schema.hpp"
#include "admin/users.hpp"
#include "auth/password.hpp"
#include "base/ascii.hpp"
#include "store/reading.hpp"

namespace tally::admin {
namespace {

enum class Field { integer, text };

struct ContractColumn {
  const char* name;  // the name the service's SQL uses; nullptr when it names none
  Field field;
};

struct ContractTable {
  const char* name;
  const char* reader;  // the route that lists or looks up its rows
  const char* writer;  // the route that inserts into it; nullptr when none does
  std::vector<ContractColumn> columns;
};

// Column order is part of the contract, since the checks pair entry i with the table's column i.
// An entry without a name accepts whatever name stands at that position, but its field type still
// counts.
const std::vector<ContractTable>& contract() {
  static const std::vector<ContractTable> tables = {
      {"users",
       "login",
       nullptr,
       {{"name", Field::text},
        {nullptr, Field::text},
        {nullptr, Field::integer},
        {nullptr, Field::text}}},
      {"activities",
       "getTasks",
       "addTask",
       {{nullptr, Field::integer}, {"name", Field::text}, {"points", Field::integer}}},
      {"history",
       "getHistory",
       "completeTask",
       {{"uid", Field::integer},
        {"taskid", Field::integer},
        {"time", Field::text},
        {"pointsGained", Field::integer}}},
  };
  return tables;
}

// Takes an index from 0 and prints a position from 1: index 0 gives "column 1".
std::string column_label(std::size_t index, const std::string& name) {
  return "column " + std::to_string(index + 1) + " " + name;
}

// How the service answers when the SQL names a column that the table lacks.
std::string missing_name_answer(const ContractTable& t) {
  return t.writer ? std::string(t.writer) + " answers 304" : std::string(t.reader) + " answers 500";
}

// SQLite makes a column another name for the rowid, and numbers it when an insert leaves it out,
// only if it is the sole primary key column and its type is exactly INTEGER; INT does not qualify.
// The count rules out a key of several columns. Needs at least one column, which check_table
// ensures.
bool is_rowid_alias(const std::vector<Column>& columns) {
  const auto keys =
      std::count_if(columns.begin(), columns.end(), [](const Column& c) { return c.pk != 0; });
  return keys == 1 && columns[0].pk == 1 && equals_ignoring_case(columns[0].type, "INTEGER");
}

// Both lists must have the same length, since have is indexed by the contract's positions.
void check_names(const ContractTable& t, const std::vector<Column>& have, Problems& out) {
  for (std::size_t i = 0; i < t.columns.size(); ++i) {
    const char* wanted = t.columns[i].name;
    if (wanted == nullptr || have[i].name == wanted) continue;
    // If the name exists in another position the SQL still runs but the values land in the wrong
    // fields; if it exists nowhere the statement itself fails. With taskid and time swapped in
    // history, columns 2 and 3 are each reported as read into the wrong fields.
    const bool elsewhere =
        std::any_of(have.begin(), have.end(), [&](const Column& c) { return c.name == wanted; });
    out.push_back("table " + std::string(t.name) + ", " + column_label(i, have[i].name) +
                  ": the service expects " + wanted + " here: " +
                  (elsewhere ? std::string(t.reader) + " reads the columns into the wrong fields"
                             : missing_name_answer(t)));
  }
}

// Looks at declared types only, so it reports an empty table as well, before a row makes the route
// fail. Text fields are passed over, and columns without an expected name are included.
void check_types(const ContractTable& t, const std::vector<Column>& have, Problems& out) {
  for (std::size_t i = 0; i < t.columns.size(); ++i) {
    if (t.columns[i].field != Field::integer) continue;
    if (store::classify_declared_type(have[i].type) == store::DeclaredKind::plain) continue;
    out.push_back("table " + std::string(t.name) + ", " + column_label(i, have[i].name) +
                  ": declared " + have[i].type + ", which no integer field reads: " + t.reader +
                  " answers 404 once the table has a row");
  }
}

// An empty column list stands for a missing table. The two early returns leave exactly the
// expected number of columns for the checks below, which index without testing bounds.
void check_table(const ContractTable& t, const std::vector<Column>& have, Problems& out) {
  const std::string prefix = "table " + std::string(t.name);
  if (have.empty()) {
    std::string answer = std::string(t.reader) + " answers 500";
    if (t.writer) answer += ", " + std::string(t.writer) + " 304";
    out.push_back(prefix + " is missing: " + answer);
    return;
  }
  if (have.size() != t.columns.size()) {
    out.push_back(prefix + " has " + std::to_string(have.size()) + " columns, the service reads " +
                  std::to_string(t.columns.size()) + ": " + t.reader +
                  " answers 404 once the table has a row");
    return;
  }
  check_names(t, have, out);
  check_types(t, have, out);
  if (std::string_view(t.name) == "activities" && !is_rowid_alias(have)) {
    out.push_back(prefix + ", " + column_label(0, have[0].name) +
                  ": not INTEGER PRIMARY KEY, so addTask leaves it NULL: getTasks answers 404");
  }
}

// ---- rows ---------------------------------------------------------------------------

// The row value of one cell, by the store's own first reading step.
store::RowValue cell_value(sqlite3_stmt* s, int column) {
  const char* declared = sqlite3_column_decltype(s, column);
  return store::row_value_of(s, column, store::classify_declared_type(declared ? declared : ""));
}

// Why the cell does not go into its field, or nothing when it does.
std::optional<std::string> unreadable(const store::RowValue& value, Field field) {
  if (value.kind == store::RowValue::Kind::null) return "NULL";
  bool ok = false;
  if (field == Field::integer) {
    std::int64_t n = 0;
    ok = store::read_into(value, n);
  } else {
    std::string text;
    ok = store::read_into(value, text);
  }
  if (ok) return std::nullopt;
  return std::string(store::describe_kind(value.kind)) + " that is not an integer";
}

// One column and one reason share a Finding, so a fault repeated in a million rows costs one
// report line and not a million.
struct Finding {
  int rows = 0;
  std::string first;  // the first row's rowid, or its position when it has none
};

// Naming rowid fails to prepare on a table without one, and the second query puts NULL in its
// place. Either way the table's own columns start at result column 1.
Result<Prepared> select_rows(sqlite3* db, const std::string& table) {
  const std::string with_rowid = "SELECT rowid, * FROM \"" + table + "\"";
  if (auto s = prepare(db, with_rowid.c_str())) return s;
  // A table without a row id.
  return prepare(db, ("SELECT NULL, * FROM \"" + table + "\"").c_str());
}

Result<void> scan_table(sqlite3* db, const ContractTable& t, Problems& out) {
  auto s = select_rows(db, t.name);
  if (!s) return Failed(s.error());
  // Keyed by result column and reason, which also orders the report. Three NULL names in rowids 4,
  // 7 and 9 of users become one line: NULL in 3 rows (first rowid 4).
  std::map<std::pair<int, std::string>, Finding> findings;
  int rc;
  long position = 0;
  while ((rc = sqlite3_step(s->get())) == SQLITE_ROW) {
    ++position;
    for (std::size_t i = 0; i < t.columns.size(); ++i) {
      // Result column 0 is the rowid, so field i is read from column i + 1.
      const int c = static_cast<int>(i) + 1;
      auto why = unreadable(cell_value(s->get(), c), t.columns[i].field);
      if (!why) continue;
      Finding& f = findings[{c, *why}];
      // True only for the group's first row, whose label is kept. The type is asked for before
      // column_text, because SQLite leaves it undefined once a value has been converted.
      if (f.rows++ == 0) {
        f.first = sqlite3_column_type(s->get(), 0) == SQLITE_NULL
                      ? "row " + std::to_string(position)
                      : "rowid " + column_text(s->get(), 0);
      }
    }
  }
  // The loop also ends on an error, and findings from part of a table must not pass for a full
  // report.
  if (rc != SQLITE_DONE) return Failed(sqlite3_errmsg(db));
  for (const auto& [key, f] : findings) {
    const char* name = sqlite3_column_name(s->get(), key.first);
    out.push_back("table " + std::string(t.name) + ", " +
                  column_label(static_cast<std::size_t>(key.first - 1), name) + ": " + key.second +
                  " in " + std::to_string(f.rows) + (f.rows == 1 ? " row" : " rows") + " (first " +
                  f.first + "): " + t.reader + " answers 404" +
                  (std::string_view(t.name) == "users" ? " for those users" : ""));
  }
  return {};
}

}  // namespace

// SQLite answers a sound file with the single row "ok" and otherwise with a row for each problem,
// so an empty list means that it found none.
Result<Problems> integrity_problems(sqlite3* db) {
  auto s = prepare(db, "PRAGMA integrity_check");
  if (!s) return Failed(s.error());
  Problems out;
  int rc;
  while ((rc = sqlite3_step(s->get())) == SQLITE_ROW) {
    const std::string line = column_text(s->get(), 0);
    if (line != "ok") out.push_back("integrity: " + line);
  }
  if (rc != SQLITE_DONE) return Failed(sqlite3_errmsg(db));
  return out;
}

Result<Problems> structure_problems(sqlite3* db) {
  Problems out;
  for (const ContractTable& t : contract()) {
    auto have = table_columns(db, t.name);
    if (!have) return Failed(have.error());
    check_table(t, *have, out);
  }
  return out;
}

// Reads the columns again instead of relying on structure_problems having run, so it can be called
// alone. The count test also skips a missing table, which has 0 columns.
Result<Problems> row_problems(sqlite3* db) {
  Problems out;
  for (const ContractTable& t : contract()) {
    auto have = table_columns(db, t.name);
    if (!have) return Failed(have.error());
    if (have->size() != t.columns.size()) continue;  // every row fails; said already
    if (auto scanned = scan_table(db, t, out); !scanned) return Failed(scanned.error());
  }
  return out;
}

// Reports a password that is neither plain text nor a hash whose cost is within the bound. NULL
// passwords are left out of the query, since row_problems reports NULL cells.
Result<Problems> hash_problems(sqlite3* db) {
  auto s = prepare(db, "SELECT rowid, name, password FROM users WHERE password IS NOT NULL");
  if (!s) return Problems{};  // a users table of another shape; structure_problems says so
  Problems out;
  int rc;
  while ((rc = sqlite3_step(s->get())) == SQLITE_ROW) {
    const std::string stored = column_text(s->get(), 2);
    if (auth::is_plain_text_password(stored) || auth::hash_cost_within_bound(stored)) continue;
    const std::string name = printable(column_text(s->get(), 1));
    out.push_back("table users, rowid " + column_text(s->get(), 0) + " (" + name +
                  "): " + beyond_bound_text(name));
  }
  if (rc != SQLITE_DONE) return Failed(sqlite3_errmsg(db));
  return out;
}

// Lines keep the order of the finders. The first finder that fails ends the run, and what the
// earlier ones found is dropped with it. Restore uses this to run the finders in two groups, of
// which --force skips the second.
Result<Problems> problems_found(sqlite3* db, std::initializer_list<ProblemFinder> finders) {
  Problems all;
  for (ProblemFinder find : finders) {
    auto found = find(db);
    if (!found) return Failed(found.error());
    all.insert(all.end(), found->begin(), found->end());
  }
  return all;
}

Result<Problems> all_problems(sqlite3* db) {
  return problems_found(db, {integrity_problems, structure_problems, row_problems, hash_problems});
}

}  // namespace tally::admin

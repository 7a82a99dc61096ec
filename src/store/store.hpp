#pragma once
// The data store: the process-wide handle `db` with its pool of SQLite connections,
// cursors and the reading rules that turn column values into fields.
// Nothing here raises: every failure comes back as a value.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tally::store {

// A failure taken from SQLite (code and extended code as SQLite reports them) or one of
// the store's own (code 0): column count, conversion, no row, parameter count.
struct Error {
  // Who failed: SQLite (the codes are its result codes) or the store's own rules (no
  // row, a wrong parameter count; the codes are 0).
  enum class Origin { sqlite, store };

  int code = 0;
  int extended_code = 0;
  std::string text;
  Origin origin = Origin::sqlite;
};

// A bound parameter: a 64-bit integer or a text (an empty text is bound as empty, never
// as NULL). A destination field: a 64-bit integer field or a text field.
using Param = std::variant<std::int64_t, std::string_view>;
using Params = std::initializer_list<Param>;
// A TextView (store/reading.hpp) is a text field that only views the value.
class TextView;
using Field = std::variant<std::int64_t*, std::string*, TextView*>;
using Fields = std::initializer_list<Field>;

struct ExecResult {
  std::int64_t last_insert_rowid = 0;
  std::int64_t changes = 0;
};

struct PoolState;  // the pool and its lock
struct CursorState;

// The open result of a query; holds its connection until released. Released by its
// destructor at the latest; releasing twice does nothing.
class Cursor {
 public:
  Cursor(Cursor&&) noexcept;
  Cursor& operator=(Cursor&&) noexcept;
  ~Cursor();

  // True when the next row is now current. False at the end of the rows or when
  // advancing failed (see failure()); the cursor has then released itself.
  bool advance();
  // Reads the current row into fields in column order by the reading rules. Fails
  // before touching any field when the count differs from the column count; otherwise
  // at the first column that does not convert (earlier fields then hold new values).
  std::expected<void, Error> read_row(Fields fields);
  // What ended advancing, when it was not the end of the rows.
  const std::optional<Error>& failure() const;
  void release();

 private:
  friend class Handle;
  friend class OneRow;
  explicit Cursor(std::unique_ptr<CursorState> state);
  std::unique_ptr<CursorState> state_;
};

// The result of a single-row query: any failure to run is held here until read.
class OneRow {
 public:
  OneRow(OneRow&&) noexcept;
  OneRow& operator=(OneRow&&) noexcept;
  ~OneRow();
  // The first row into fields; fails with the held run failure, the cursor failure, the
  // no-row failure or the reading failure. The cursor is released on every path.
  std::expected<void, Error> read(Fields fields);

 private:
  friend class Handle;
  OneRow() = default;
  std::optional<Error> run_failure_;
  std::optional<Cursor> cursor_;
};

class Handle {
 public:
  // Records the path; opens nothing and touches no file.
  explicit Handle(std::string path);
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // Each connection keeps the statements of the texts it ran (a few of them), so that a
  // text run again on it is not prepared again.
  std::expected<Cursor, Error> query(std::string_view sql, Params params = {});
  // One statement bound (the parameter count must equal the placeholders'), stepped
  // once and reset on a single leased connection. The statement is taken to
  // write: the connection is only leased once this process's writer turn is ours
  // (waiting writers hold none), and the turn is given up after. Fails with the
  // preparing, binding or stepping failure, or SQLITE_BUSY "database is locked" when the
  // turn does not come within busy_time_out.
  std::expected<ExecResult, Error> execute(std::string_view sql, Params params);
  // A query on a single leased connection whose first row OneRow::read gives; preparing
  // and binding failures are held there until read.
  OneRow single_row_query(std::string_view sql, Params params);

  // For tests and benchmarks: connections open now, and of those, idle; and the
  // statements the idle ones keep.
  std::size_t open_count() const;
  std::size_t idle_count() const;
  std::size_t kept_statement_count() const;

 private:
  std::shared_ptr<PoolState> state_;
};

// The process-wide handle, set by init() (or by a test to a handle of its own).
extern Handle* db;
// How long an operation waits for SQLite's file lock (the busy wait on each connection)
// and for this process's writer turn, before it fails with "database is locked".
// tally-admin's connections wait longer (tools/admin/sqlite.hpp says why).
inline constexpr std::chrono::milliseconds busy_time_out{5000};

// Where the service keeps its data, relative to its working directory.
inline constexpr const char* database_directory = "./database";
inline constexpr const char* database_path = "./database/data.db";

// The file tally-admin writes beside the database (its path plus this) once a restore
// is complete: a new random token each time. A pool that stopped serving a file that
// was changed under it serves again only once the token differs (see guard.hpp).
inline constexpr const char* restore_mark_suffix = "-restored";

// Creates db for database_path; opens nothing.
void init();

}  // namespace tally::store

#include "store/cursor.hpp"

#include <string_view>
#include <utility>
#include <variant>

#include "store/error.hpp"

namespace tally::store {
namespace {

std::string_view column_bytes(const void* data, int size) {
  if (data == nullptr || size <= 0) return {};
  return {static_cast<const char*>(data), static_cast<std::size_t>(size)};
}

// Column count, names and declared types, from the statement as its first step left it:
// a step that finds the schema changed prepares the statement again, and only then do
// these describe the rows it gives. REQUIRES: the connection lock held.
void read_columns(CursorState& s) {
  const int count = sqlite3_column_count(s.stmt);
  s.columns.assign(static_cast<std::size_t>(count), Column{});
  s.row.assign(static_cast<std::size_t>(count), RowValue{});
  for (int i = 0; i < count; ++i) {
    Column& column = s.columns[static_cast<std::size_t>(i)];
    const char* name = sqlite3_column_name(s.stmt, i);
    if (name != nullptr) column.name = name;
    const char* declared = sqlite3_column_decltype(s.stmt, i);
    column.declared = classify_declared_type(declared != nullptr ? declared : "");
  }
  s.columns_read = true;
}

// The first step of the reading rules for every column of the row just stepped to.
// REQUIRES: the connection lock held.
void make_row_values(CursorState& s) {
  for (std::size_t i = 0; i < s.columns.size(); ++i) {
    s.row[i] = row_value_of(s.stmt, static_cast<int>(i), s.columns[i].declared);
  }
}

void release_state(CursorState& s) {
  if (s.released) return;
  s.released = true;
  s.row_current = false;
  {
    Connection& conn = s.lease.conn();
    MutexLock lock(conn.mu);
    // Reset even when the rows were left part-read, so the statement holds no read.
    return_statement(conn, s.stmt, s.failure.has_value());
  }
  s.stmt = nullptr;
  s.lease.give_back();
}

Error conversion_error(std::size_t index, const Column& column, RowValue::Kind from,
                       bool into_integer) {
  std::string text =
      "column " + std::to_string(index + 1) + " (" + column.name + "): cannot convert ";
  text += describe_kind(from);
  text += into_integer ? " into an integer" : " into a text";
  return store_error(std::move(text));
}

}  // namespace

// Text before its byte count, as SQLite asks, so the count is of the text form.
RowValue row_value_of(sqlite3_stmt* stmt, int column, DeclaredKind declared) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER:
      return row_value_from_integer(sqlite3_column_int64(stmt, column), declared);
    case SQLITE_FLOAT: return row_value_from_real(sqlite3_column_double(stmt, column));
    case SQLITE_TEXT: {
      const unsigned char* text = sqlite3_column_text(stmt, column);
      return row_value_from_text(column_bytes(text, sqlite3_column_bytes(stmt, column)), declared);
    }
    case SQLITE_BLOB: {
      const void* blob = sqlite3_column_blob(stmt, column);
      return row_value_from_blob(column_bytes(blob, sqlite3_column_bytes(stmt, column)));
    }
    default: return row_value_null();
  }
}

std::unique_ptr<CursorState> make_cursor_state(Lease lease, sqlite3_stmt* stmt) {
  auto s = std::make_unique<CursorState>();
  s->lease = std::move(lease);
  s->stmt = stmt;
  return s;
}

Cursor::Cursor(std::unique_ptr<CursorState> state) : state_(std::move(state)) {}
Cursor::Cursor(Cursor&&) noexcept = default;

Cursor& Cursor::operator=(Cursor&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

Cursor::~Cursor() { release(); }

bool Cursor::advance() {
  if (!state_ || state_->released) return false;
  CursorState& s = *state_;
  {
    Connection& conn = s.lease.conn();
    MutexLock lock(conn.mu);
    int rc = sqlite3_step(s.stmt);
    if (rc == SQLITE_ROW) {
      if (!s.columns_read) read_columns(s);
      make_row_values(s);
      s.row_current = true;
      return true;
    }
    s.row_current = false;
    if (rc != SQLITE_DONE) {
      // The reset reports the step's failure again and leaves it on the connection.
      sqlite3_reset(s.stmt);
      s.failure = error_from(conn.raw);
    }
  }
  release_state(s);
  return false;
}

std::expected<void, Error> Cursor::read_row(Fields fields) {
  if (!state_ || state_->released) return std::unexpected(store_error("the cursor is released"));
  const CursorState& s = *state_;
  if (!s.row_current) return std::unexpected(store_error("no row is current"));
  if (fields.size() != s.columns.size()) {
    return std::unexpected(store_error("the row has " + std::to_string(s.columns.size()) +
                                       " columns but " + std::to_string(fields.size()) +
                                       " fields were given"));
  }
  std::size_t i = 0;
  for (const Field& field : fields) {
    const RowValue& value = s.row[i];
    bool ok =
        std::visit([&value](auto* destination) { return read_into(value, *destination); }, field);
    if (!ok) {
      bool into_integer = std::holds_alternative<std::int64_t*>(field);
      return std::unexpected(conversion_error(i, s.columns[i], value.kind, into_integer));
    }
    ++i;
  }
  return {};
}

const std::optional<Error>& Cursor::failure() const {
  static const std::optional<Error> none;
  return state_ ? state_->failure : none;
}

void Cursor::release() {
  if (state_) release_state(*state_);
}

OneRow::OneRow(OneRow&&) noexcept = default;
OneRow& OneRow::operator=(OneRow&&) noexcept = default;
OneRow::~OneRow() = default;

std::expected<void, Error> OneRow::read(Fields fields) {
  if (run_failure_) return std::unexpected(*run_failure_);
  if (!cursor_) return std::unexpected(store_error("no row matches"));
  Cursor& cursor = *cursor_;
  if (!cursor.advance()) {
    std::optional<Error> failure = cursor.failure();
    cursor.release();
    if (failure) return std::unexpected(std::move(*failure));
    return std::unexpected(store_error("no row matches"));
  }
  auto read = cursor.read_row(fields);
  cursor.release();
  return read;
}

}  // namespace tally::store

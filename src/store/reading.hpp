#pragma once
// The reading rules as two pure steps: a column's value (by storage class and declared
// type) becomes a row value, and a row value goes into an integer or a text field.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/real_text.hpp"
#include "store/time_text.hpp"

struct sqlite3_stmt;

namespace tally::store {

// What a declared type means to the reading rules. Only the whole names date, datetime,
// timestamp and boolean count, in any letter case; everything else (TIMESTAMP(3),
// "DATE TIME", no declared type at all) is plain.
enum class DeclaredKind : std::uint8_t { plain, time, boolean };
DeclaredKind classify_declared_type(std::string_view declared);

struct RowValue {
  enum class Kind : std::uint8_t { null, integer, real, text, bytes, truth, time };
  Kind kind = Kind::null;
  bool truth = false;
  std::int64_t integer = 0;
  double real = 0;
  // For text and bytes: exactly the column's bytes. Not owned: it points into the
  // SQLite row, valid until the cursor advances or is released.
  std::string_view bytes;
  TimePoint time;
};

// First step, one function per storage class.
RowValue row_value_from_integer(std::int64_t n, DeclaredKind declared);
RowValue row_value_from_real(double value);
RowValue row_value_from_text(std::string_view text, DeclaredKind declared);
RowValue row_value_from_blob(std::string_view bytes);
RowValue row_value_null();

// The first step for one column of the row that stmt has just stepped to, by the
// column's storage class. The value views the row's bytes, valid until the next step.
RowValue row_value_of(sqlite3_stmt* stmt, int column, DeclaredKind declared);

// The kind of a row value as conversion failures name it ("NULL", "a real", ...).
std::string_view describe_kind(RowValue::Kind kind);

// An optional sign and decimal digits, nothing else, within the int64 range; nothing
// for any other text.
std::optional<std::int64_t> parse_integer_text(std::string_view text);

// A text field that keeps nothing, for values that are looked at once and dropped (a
// listing escapes each straight into its reply). After a successful read_into it views
// the value's text form: the column's own bytes for a text or a BLOB, valid until the
// cursor advances or is released, or the form the reading rules write (digits, a real's
// shortest form, "true"/"false", RFC 3339), held inside the TextView itself. Reading one
// allocates nothing. Not copyable, since the view may point into the object.
class TextView {
 public:
  TextView() = default;
  TextView(const TextView&) = delete;
  TextView& operator=(const TextView&) = delete;

  std::string_view text() const { return text_; }

 private:
  friend bool read_into(const RowValue& value, TextView& field);
  union Room {
    char digits[24];
    char real[real_text_capacity];
    char time[rfc3339_capacity];
  };
  Room room_;
  std::string_view text_;
};

// Second step. True when the value converts; on failure the field is untouched and the
// caller names the column. A std::string field receives exactly the text a TextView
// views.
bool read_into(const RowValue& value, std::int64_t& field);
bool read_into(const RowValue& value, TextView& field);
bool read_into(const RowValue& value, std::string& field);

}  // namespace tally::store

/*
 * Turns a SQLite column's value into what an integer or text field receives. The declared type is
 * used while the row value is built; from then on the value's kind alone decides what a read_into
 * accepts. Reals and texts bound for an integer field both go through parse_integer_text, and the
 * std::string reader goes through the TextView one. Texts and BLOBs are viewed in place, so a row
 * value must not outlive its row.
 */
#include "store/reading.hpp"

#include <charconv>
#include <iterator>

#include "base/ascii.hpp"
#include "store/real_text.hpp"

namespace tally::store {
namespace {

constexpr double integral_real_limit = 1'000'000;

}  // namespace

DeclaredKind classify_declared_type(std::string_view declared) {
  for (std::string_view name : {"date", "datetime", "timestamp"}) {
    if (equals_ignoring_case(declared, name)) return DeclaredKind::time;
  }
  return equals_ignoring_case(declared, "boolean") ? DeclaredKind::boolean : DeclaredKind::plain;
}

RowValue row_value_from_integer(std::int64_t n, DeclaredKind declared) {
  RowValue v;
  switch (declared) {
    case DeclaredKind::time:
      v.kind = RowValue::Kind::time;
      v.time = time_from_integer(n);
      break;
    case DeclaredKind::boolean:
      v.kind = RowValue::Kind::truth;
      // Positive numbers alone are true: 2 gives true, 0 and -1 give false.
      v.truth = n > 0;
      break;
    case DeclaredKind::plain:
      v.kind = RowValue::Kind::integer;
      v.integer = n;
      break;
  }
  return v;
}

RowValue row_value_from_real(double value) {
  RowValue v;
  v.kind = RowValue::Kind::real;
  v.real = value;
  return v;
}

RowValue row_value_from_text(std::string_view text, DeclaredKind declared) {
  RowValue v;
  if (declared == DeclaredKind::time) {
    v.kind = RowValue::Kind::time;
    // A text that doesn't parse is no failure here: it becomes the zero time point, so a text
    // field later receives that time formatted, not the column's own text.
    v.time = parse_time_text(text).value_or(zero_time_point());
    return v;
  }
  v.kind = RowValue::Kind::text;
  v.bytes = text;
  return v;
}

RowValue row_value_from_blob(std::string_view bytes) {
  RowValue v;
  v.kind = RowValue::Kind::bytes;
  v.bytes = bytes;
  return v;
}

RowValue row_value_null() { return {}; }

std::string_view describe_kind(RowValue::Kind kind) {
  switch (kind) {
    case RowValue::Kind::null: return "NULL";
    case RowValue::Kind::integer: return "an integer";
    case RowValue::Kind::real: return "a real";
    case RowValue::Kind::text: return "a text";
    case RowValue::Kind::bytes: return "bytes";
    case RowValue::Kind::truth: return "a truth value";
    case RowValue::Kind::time: return "a time point";
  }
  return "a value";
}

std::optional<std::int64_t> parse_integer_text(std::string_view text) {
  const char* first = text.data();
  const char* last = first + text.size();
  // from_chars takes a minus sign but not a plus sign, so the sign is checked here and
  // the digits are required to follow it directly.
  const char* digits = first != last && (*first == '+' || *first == '-') ? first + 1 : first;
  // Refuses "", "-" and "+-5". Without the digit test the last would reach from_chars as "-5" and
  // be accepted.
  if (digits == last || *digits < '0' || *digits > '9') return std::nullopt;
  std::int64_t n = 0;
  // A minus sign stays in the range given to from_chars, so -9223372036854775808 parses without a
  // negation that could overflow.
  auto res = std::from_chars(*first == '+' ? digits : first, last, n);
  if (res.ec != std::errc{} || res.ptr != last) return std::nullopt;
  return n;
}

// Truth values and time points don't convert, so an integer stored in a column declared boolean or
// timestamp can't be read into an integer field.
bool read_into(const RowValue& value, std::int64_t& field) {
  std::optional<std::int64_t> n;
  switch (value.kind) {
    case RowValue::Kind::integer: n = value.integer; break;
    case RowValue::Kind::real:
      // The shortest form of anything integral at or beyond a million is in exponent
      // notation, so reading that form as an integer keeps exactly the small integral
      // values; the bound check is only a fast path to the same answer.
      if (value.real > -integral_real_limit && value.real < integral_real_limit) {
        // 2.0 is written "2" and gives 2; 2.5 is written "2.5" and refused at its point. NaN fails
        // the comparisons above and never gets here.
        char buf[real_text_capacity];
        n = parse_integer_text(shortest_real_text(value.real, buf));
      }
      break;
    case RowValue::Kind::text:
    case RowValue::Kind::bytes: n = parse_integer_text(value.bytes); break;
    case RowValue::Kind::truth:
    case RowValue::Kind::time:
    case RowValue::Kind::null: break;
  }
  if (!n) return false;
  field = *n;
  return true;
}

bool read_into(const RowValue& value, TextView& field) {
  switch (value.kind) {
    case RowValue::Kind::integer: {
      // The longest int64, -9223372036854775808, takes 20 of the 24 characters, so to_chars can't
      // run out of room and its error code isn't looked at.
      auto res = std::to_chars(std::begin(field.room_.digits), std::end(field.room_.digits),
                               value.integer);
      field.text_ = std::string_view(field.room_.digits,
                                     static_cast<std::size_t>(res.ptr - field.room_.digits));
      return true;
    }
    case RowValue::Kind::real:
      field.text_ = shortest_real_text(value.real, field.room_.real);
      return true;
    case RowValue::Kind::text:
    case RowValue::Kind::bytes: field.text_ = value.bytes; return true;
    case RowValue::Kind::truth: field.text_ = value.truth ? "true" : "false"; return true;
    case RowValue::Kind::time:
      field.text_ = format_rfc3339(value.time, field.room_.time);
      return true;
    case RowValue::Kind::null: return false;
  }
  return false;
}

// Copies the text while the local view still holds it, so the string stays valid after the row is
// gone.
bool read_into(const RowValue& value, std::string& field) {
  TextView view;
  if (!read_into(value, view)) return false;
  field.assign(view.text());
  return true;
}

}  // namespace tally::store

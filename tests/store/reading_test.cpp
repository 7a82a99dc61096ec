// The reading rules end to end: values stored by SQLite under a declared type, read
// through a cursor into integer and text fields (std::string and TextView).
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "store/reading.hpp"
#include "store/store.hpp"
#include "temp_db.hpp"

namespace tally::store {
namespace {

using testing::RawDb;
using testing::TempDir;
using namespace std::string_literals;

// Placed in the integer field before each read, so a failing read that wrote to the field anyway
// would be noticed. No case here expects 777 as a result.
constexpr std::int64_t untouched_integer = 777;
// Failure texts without the column prefix; run_cases puts "column 1 (c): " in front before it
// compares.
constexpr const char* not_integer = "cannot convert a text into an integer";
constexpr const char* time_not_integer = "cannot convert a time point into an integer";
const std::string untouched_text = "untouched";

// Member order matters. The directory must exist before path is made from it, and both connections
// need path. Destruction runs the other way, so both connections are gone before TempDir removes
// the files.
class ReadingTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir.file("data.db");
  RawDb raw{path};
  Handle handle{path};
};

enum class Into { integer, text };

struct Case {
  // Pasted into CREATE TABLE as it stands. An empty string gives a column without a declared type,
  // so SQLite stores the literal with no affinity conversion.
  const char* declared;
  const char* literal;  // SQL for the stored value
  Into into;
  // For a failure, leave out the column prefix, since run_cases adds it.
  std::string expected;  // the field's value, or the exact failure text
  bool ok = true;
};

// Stores the literal in a fresh one-column table and reads it back into one field.
// Returns the field's value or the failure text; a failure must leave the field alone.
std::string read_one(RawDb& raw, Handle& handle, int n, const Case& c) {
  // The cases of one test share a database, so each needs a table name of its own. Numbering can
  // restart at 0 in the next test because the fixture makes a new directory.
  std::string table = "t" + std::to_string(n);
  raw.exec("CREATE TABLE " + table + "(c " + c.declared + ");");
  // The literal is SQL, not a bound value, so its spelling chooses the storage class and the
  // column's affinity may then change it: '1684240575' in a DATETIME column is stored as an
  // integer.
  raw.exec("INSERT INTO " + table + " VALUES(" + c.literal + ");");
  auto cursor = handle.query("SELECT c FROM " + table);
  // A failed query or a missing row also comes back as text. It matches no expected value, so the
  // comparison in run_cases reports it.
  if (!cursor) return "query failed: " + cursor.error().text;
  if (!cursor->advance()) return "no row";
  std::int64_t integer = untouched_integer;
  std::string text = untouched_text;
  // Only one of the two fields is handed to the read; the other keeps its starting value
  // throughout.
  auto read = c.into == Into::integer ? cursor->read_row({&integer}) : cursor->read_row({&text});
  if (c.into == Into::text) {
    // A TextView sees exactly the text a std::string field receives, or fails alike.
    TextView view;
    // Reads the same row a second time, without another advance, so both results come from one
    // stored value.
    auto viewed = cursor->read_row({&view});
    // Checked first because the branches below compare only when both reads succeeded or both
    // failed; a mixed outcome would otherwise pass unnoticed.
    EXPECT_EQ(viewed.has_value(), read.has_value());
    if (viewed && read) {
      EXPECT_EQ(view.text(), text);
    } else if (!viewed && !read) {
      EXPECT_EQ(viewed.error().text, read.error().text);
    }
  }
  if (!read) {
    EXPECT_EQ(integer, untouched_integer);
    EXPECT_EQ(text, untouched_text);
    return read.error().text;
  }
  // Integers are turned into decimal text so that one expected string serves both kinds of field.
  return c.into == Into::integer ? std::to_string(integer) : text;
}

void run_cases(RawDb& raw, Handle& handle, std::initializer_list<Case> cases) {
  int n = 0;
  for (const Case& c : cases) {
    // All cases fail at the same EXPECT_EQ line, so the trace is what tells them apart. The s
    // suffix makes the first operand a std::string, which lets the + chain join C strings.
    SCOPED_TRACE("declared '"s + c.declared + "' value " + c.literal +
                 (c.into == Into::integer ? " into integer" : " into text"));
    // The prefix gives the column's position, counted from 1, and its name. A 2.5 read into an
    // integer must give "column 1 (c): cannot convert a real into an integer".
    std::string expected = c.ok ? c.expected : "column 1 (c): " + c.expected;
    EXPECT_EQ(read_one(raw, handle, n++, c), expected);
  }
}

// Pins the edges of the integer rules. Under a time type, 1000000000000 is taken as seconds and
// lands in the year 33658, while one more is taken as milliseconds and lands in 2001. Under
// BOOLEAN only values above zero are true, so -1 reads as "false". Type names match in any letter
// case, but BOOL is not BOOLEAN and stays a plain integer.
TEST_F(ReadingTest, IntegerStorage) {
  run_cases(
      raw, handle,
      {
          {"INTEGER", "42", Into::integer, "42"},
          {"INTEGER", "42", Into::text, "42"},
          {"", "-7", Into::text, "-7"},
          {"", "9223372036854775807", Into::integer, "9223372036854775807"},
          {"", "-9223372036854775808", Into::integer, "-9223372036854775808"},
          {"", "-9223372036854775808", Into::text, "-9223372036854775808"},
          // Time-typed: seconds up to 10^12 in magnitude, milliseconds beyond.
          {"DATETIME", "86400", Into::text, "1970-01-02T00:00:00Z"},
          {"datetime", "1000000000000", Into::text, "33658-09-27T01:46:40Z"},
          {"DATE", "1000000000001", Into::text, "2001-09-09T01:46:40.001Z"},
          {"TimeStamp", "-1000000000000", Into::text, "-29719-04-05T22:13:20Z"},
          {"timestamp", "-1000000000001", Into::text, "1938-04-24T22:13:19.999Z"},
          {"DATETIME", "86400", Into::integer, time_not_integer, false},
          // Only the whole names count.
          {"TIMESTAMP(3)", "86400", Into::text, "86400"},
          {"DATE TIME", "86400", Into::integer, "86400"},
          {"DATETIMES", "86400", Into::integer, "86400"},
          {"BOOLEAN", "1", Into::text, "true"},
          {"Boolean", "2", Into::text, "true"},
          {"boolean", "0", Into::text, "false"},
          {"BOOLEAN", "-1", Into::text, "false"},
          {"BOOLEAN", "1", Into::integer, "cannot convert a truth value into an integer", false},
          {"BOOL", "1", Into::integer, "1"},
      });
}

TEST_F(ReadingTest, RealStorage) {
  run_cases(
      raw, handle,
      {
          {"REAL", "5.0", Into::integer, "5"},
          {"REAL", "999999.0", Into::integer, "999999"},
          {"REAL", "-999999.0", Into::integer, "-999999"},
          {"REAL", "-0.0", Into::integer, "0"},
          {"REAL", "2.5", Into::integer, "cannot convert a real into an integer", false},
          {"REAL", "1000000.0", Into::integer, "cannot convert a real into an integer", false},
          {"REAL", "-1000000.0", Into::integer, "cannot convert a real into an integer", false},
          {"REAL", "1e300", Into::integer, "cannot convert a real into an integer", false},
          {"REAL", "5.0", Into::text, "5"},
          {"REAL", "2.5", Into::text, "2.5"},
          {"REAL", "1000000.0", Into::text, "1e+06"},
          {"REAL", "1234567.0", Into::text, "1.234567e+06"},
          {"REAL", "2.5e-5", Into::text, "2.5e-05"},
          {"REAL", "0.0001", Into::text, "0.0001"},
          {"REAL", "1e999", Into::text, "+Inf"},
          // A real stays a real whatever the declared type says.
          {"DATETIME", "1.5", Into::text, "1.5"},
          {"BOOLEAN", "1.5", Into::text, "1.5"},
      });
}

// An integer field takes a text made of at most one sign and then decimal digits, within the
// 64-bit range; the cases one past either limit fail. In a time-typed column a text that is no
// valid date does not fail a text read but gives the year 1, as '2023-02-30' shows, while an
// integer read is refused either way.
TEST_F(ReadingTest, TextStorage) {
  run_cases(
      raw, handle,
      {
          {"TEXT", "'42'", Into::integer, "42"},
          {"TEXT", "'+42'", Into::integer, "42"},
          {"TEXT", "'-42'", Into::integer, "-42"},
          {"TEXT", "'007'", Into::integer, "7"},
          {"TEXT", "'9223372036854775807'", Into::integer, "9223372036854775807"},
          {"TEXT", "'-9223372036854775808'", Into::integer, "-9223372036854775808"},
          {"TEXT", "' 42'", Into::integer, not_integer, false},
          {"TEXT", "'42 '", Into::integer, not_integer, false},
          {"TEXT", "'0x10'", Into::integer, not_integer, false},
          {"TEXT", "'1.5'", Into::integer, not_integer, false},
          {"TEXT", "'1e3'", Into::integer, not_integer, false},
          {"TEXT", "'9223372036854775808'", Into::integer, not_integer, false},
          {"TEXT", "'-9223372036854775809'", Into::integer, not_integer, false},
          {"TEXT", "''", Into::integer, not_integer, false},
          {"TEXT", "'+'", Into::integer, not_integer, false},
          {"TEXT", "'-'", Into::integer, not_integer, false},
          {"TEXT", "'+-1'", Into::integer, not_integer, false},
          {"TEXT", "'hello'", Into::text, "hello"},
          {"TEXT", "''", Into::text, ""},
          // Not time-typed: every date text comes back exactly as stored.
          {"TEXT", "'2023-05-16 12:36:15+02:00'", Into::text, "2023-05-16 12:36:15+02:00"},
          {"TEXT", "'1684240575'", Into::text, "1684240575"},
          {"TIMESTAMP(3)", "'2023-05-16'", Into::text, "2023-05-16"},
          {"DATE TIME", "'2023-05-16'", Into::text, "2023-05-16"},
          // Time-typed.
          {"DATETIME", "'2023-05-16 12:36:15+02:00'", Into::text, "2023-05-16T12:36:15+02:00"},
          {"DATETIME", "'2023-05-16T12:36:15.500Z'", Into::text, "2023-05-16T12:36:15.5Z"},
          {"DATETIME", "'2023-05-16 12:36:15'", Into::text, "2023-05-16T12:36:15Z"},
          {"DATETIME", "'2023-05-16'", Into::text, "2023-05-16T00:00:00Z"},
          {"DATE", "'no date'", Into::text, "0001-01-01T00:00:00Z"},
          {"timestamp", "'2023-02-30'", Into::text, "0001-01-01T00:00:00Z"},
          // Digits only: the column's numeric affinity stores an integer, read as seconds.
          {"DATETIME", "'1684240575'", Into::text, "2023-05-16T12:36:15Z"},
          {"DATETIME", "'1684240575250'", Into::text, "2023-05-16T12:36:15.25Z"},
          {"DATETIME", "'2023-05-16'", Into::integer, time_not_integer, false},
          {"DATE", "'no date'", Into::integer, time_not_integer, false},
      });
}

// Bytes are read as characters: X'2B3432' is "+42" and gives 42. An empty blob is a valid empty
// text but no integer. The declared type does not matter for blobs, so "2023" under DATETIME comes
// back unchanged. NULL fails for both kinds of field.
TEST_F(ReadingTest, BlobAndNullStorage) {
  run_cases(raw, handle,
            {
                {"BLOB", "X'3432'", Into::integer, "42"},
                {"BLOB", "X'2B3432'", Into::integer, "42"},
                {"BLOB", "X'3432'", Into::text, "42"},
                {"BLOB", "X''", Into::text, ""},
                {"BLOB", "X''", Into::integer, "cannot convert bytes into an integer", false},
                {"DATETIME", "X'32303233'", Into::text, "2023"},
                {"BLOB", "X'00FF'", Into::text, "\0\xFF"s},
                {"", "NULL", Into::integer, "cannot convert NULL into an integer", false},
                {"TEXT", "NULL", Into::text, "cannot convert NULL into a text", false},
                {"DATETIME", "NULL", Into::text, "cannot convert NULL into a text", false},
                {"BOOLEAN", "NULL", Into::text, "cannot convert NULL into a text", false},
            });
}

// CAST gets bytes into a text value that a quoted literal could not carry, such as NUL and invalid
// UTF-8. A reader that stopped at the first NUL would return "a" for X'610062'. Expected values
// holding a NUL need the s suffix for the same reason, and \x61 is spelled out because a plain a
// after \xFE would be read as another hex digit.
TEST_F(ReadingTest, TextsKeepEveryByte) {
  run_cases(raw, handle,
            {
                {"TEXT", "CAST(X'610062' AS TEXT)", Into::text, "a\0b"s},
                {"TEXT", "CAST(X'00' AS TEXT)", Into::text, "\0"s},
                {"TEXT", "CAST(X'FFFE61C3' AS TEXT)", Into::text, "\xFF\xFE\x61\xC3"},
                {"", "CAST(X'C0AF' AS TEXT)", Into::text, "\xC0\xAF"},
            });
}

}  // namespace
}  // namespace tally::store

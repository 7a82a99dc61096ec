/*
 * Fixes the exact bytes that write_json gives for records, lists, texts and integers. A value goes
 * through written into a fresh string, and the Fields table of its type decides which fields
 * appear and in what order. The two local types add a record without fields and a list between
 * other fields. The last test joins reader, binder and writer, following a text from a request
 * body back into a reply.
 */
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "json/bind.hpp"
#include "json/reader.hpp"
#include "json/records.hpp"
#include "support/expected_output.hpp"

namespace {

struct NoFields {};

// A list between other fields, to show the indentation returning to the outer level.
struct Mixed {
  std::int64_t before = 0;
  tally::json::List<NoFields> items;
  std::string after;
};

}  // namespace

namespace tally::json {

// The specialisations have to stand in tally::json, where Fields belongs, and before the first
// write_json call that needs them.
template <>
struct Fields<NoFields> {
  static constexpr auto table = std::tuple{};
};
template <>
struct Fields<Mixed> {
  static constexpr auto table =
      std::tuple{field("before", &Mixed::before), field("items", &Mixed::items),
                 field("after", &Mixed::after)};
};

namespace {

using testing::HistoryRecord;
using testing::TaskList;
using testing::TaskRecord;

template <class V>
std::string written(const V& value) {
  std::string out;
  write_json(value, out);
  return out;
}

const TaskRecord sweep{7, "Sweep <hall> & stairs", 5};
const TaskRecord dust{8, "Dust", 2};

TEST(JsonWriter, TaskLaidOut) {
  const std::string expected =
      "{\n"
      "    \"tid\": 7,\n"
      "    \"name\": \"Sweep \\u003chall\\u003e \\u0026 stairs\",\n"
      "    \"points\": 5\n"
      "}";
  const std::string body = written(sweep);
  EXPECT_EQ(body, expected);
  // Each of <, > and & grows from one byte to six, so the 21-byte name fills 36 bytes between its
  // quotes.
  EXPECT_EQ(body.size(), 85u);
}

TEST(JsonWriter, TaskListLaidOut) {
  const std::string expected(tally::testing::two_tasks_listing);
  const std::string body = written(TaskList{std::vector{sweep, dust}});
  EXPECT_EQ(body, expected);
  EXPECT_EQ(body.size(), 245u);
}

// An absent list and an empty one must stay apart: null against []. The table holds results
// already written, because the values are of different types.
TEST(JsonWriter, ListsAbsentEmptyAndBare) {
  struct Case {
    std::string name;
    std::string got;
    std::string expected;
  };
  const Case cases[] = {
      {"absent in record", written(TaskList{}), "{\n    \"tasks\": null\n}"},
      {"empty in record", written(TaskList{std::vector<TaskRecord>{}}), "{\n    \"tasks\": []\n}"},
      {"bare absent", written(List<TaskRecord>{}), "null"},
      {"bare empty", written(List<TaskRecord>{std::vector<TaskRecord>{}}), "[]"},
      {"bare", written(List<TaskRecord>{std::vector{dust}}),
       "[\n    {\n        \"tid\": 8,\n        \"name\": \"Dust\",\n        \"points\": 2\n    }\n]"},
      {"record without fields", written(NoFields{}), "{}"},
      {"list of empty records", written(List<NoFields>{std::vector<NoFields>(2)}),
       "[\n    {},\n    {}\n]"},
      {"list between fields", written(Mixed{-1, std::vector<NoFields>(1), "z"}),
       "{\n    \"before\": -1,\n    \"items\": [\n        {}\n    ],\n    \"after\": \"z\"\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.expected);
  }
  EXPECT_EQ(written(TaskList{}).size(), 21u);
}

TEST(JsonWriter, EscapesTexts) {
  struct Case {
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"<b> & co", R"("\u003cb\u003e \u0026 co")"},
      {"a\tb", R"("a\tb")"},
      {"\n\r\"\\", R"("\n\r\"\\")"},
      {"\x01", R"("\u0001")"},
      {"\b\f", R"("\u0008\u000c")"},
      {"\x1f", R"("\u001f")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},  // neighbours stay raw
      {"\x7F/'", "\"\x7F/'\""},
      {"\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD", "\"\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD\""},
      {"a\xFFz", R"("a\ufffdz")"},
      {"\xC3", R"("\ufffd")"},  // cut short by the end of the text
      // clang-format off
      {"\xE2\x82" "A", R"("\ufffd\ufffdA")"},
      // clang-format on
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\x80<", R"("\ufffd\u003c")"},
      {"", R"("")"},
      {"plain text", R"("plain text")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string body = written(TaskRecord{0, c.text, 0});
    EXPECT_EQ(body, "{\n    \"tid\": 0,\n    \"name\": " + c.json + ",\n    \"points\": 0\n}");
  }
}

TEST(JsonWriter, IntegersAndFieldOrder) {
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // The lowest value has no positive counterpart in 64 bits, so code that negated it before taking
  // digits would overflow.
  EXPECT_EQ(written(HistoryRecord{min, max, "2024-01-02T03:04:05Z", -1}),
            "{\n"
            "    \"uid\": -9223372036854775808,\n"
            "    \"tid\": 9223372036854775807,\n"
            "    \"time\": \"2024-01-02T03:04:05Z\",\n"
            "    \"pointsGained\": -1\n"
            "}");
  // Zeros and an empty text are written out; no field is dropped for holding its default.
  EXPECT_EQ(written(HistoryRecord{}),
            "{\n    \"uid\": 0,\n    \"tid\": 0,\n    \"time\": \"\",\n    \"pointsGained\": 0\n}");
}

TEST(JsonWriter, AppendsToWhatIsThere) {
  std::string out = "head:";
  write_json(List<TaskRecord>{}, out);
  write_json(NoFields{}, out);
  EXPECT_EQ(out, "head:null{}");
}

// What a request stores comes back in a reply as valid UTF-8, repaired bytes as the raw
// three bytes of U+FFFD.
TEST(JsonWriter, DecodedRequestTextWrittenBack) {
  Document doc;
  TaskRecord record;
  ASSERT_EQ(read_and_store("{\"name\": \"\\ud83d\\ude00\xFF\\ud800\"}", true, doc, record),
            BindOutcome::stored);
  EXPECT_EQ(written(record),
            "{\n    \"tid\": 0,\n    \"name\": \"\xF0\x9F\x98\x80"
            "\xEF\xBF\xBD\xEF\xBF\xBD\",\n    \"points\": 0\n}");
}

}  // namespace
}  // namespace tally::json

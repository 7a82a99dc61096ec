/*
 * Checks how a JSON body is turned into the fields of a record: the outcome reported, the fields
 * changed and the keys accepted. Most tests go through bind_whole, which calls read_and_store on a
 * finished body with a new record. Those that need a record filled beforehand call
 * read_first_value and then store, in that order. Throughout, a body that is incomplete or
 * malformed must leave the record untouched, while a member of the wrong type fails alone and the
 * other members are still stored.
 */
#include "json/bind.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

#include "json/records.hpp"

namespace {

using tally::json::testing::HistoryRecord;
using tally::json::testing::TaskRecord;

// The double s in "password" allows a test with two long s characters in a row.
struct LoginRecord {
  std::string name;
  std::string password;
  // Comparing whole records also catches a value that landed in the wrong field.
  bool operator==(const LoginRecord&) const = default;
};

// Keys that differ only in case, to tell the exact match from the folded one.
struct CaseTwins {
  std::int64_t lower = 0;
  std::int64_t upper = 0;
  bool operator==(const CaseTwins&) const = default;
};

// A key with a k, for the Kelvin sign.
struct KindRecord {
  std::string kind;
};

}  // namespace

namespace tally::json {

// These specializations have to stand in the namespace of the primary template and ahead of the
// first bind of their record, since specializing after the template has been instantiated for that
// type is an error.
template <>
struct Fields<LoginRecord> {
  static constexpr auto table =
      std::tuple{field("name", &LoginRecord::name), field("password", &LoginRecord::password)};
};
template <>
struct Fields<CaseTwins> {
  // The order matters to the tests: a key such as "Ab" matches both entries when case is ignored,
  // and the first one gets the value.
  static constexpr auto table =
      std::tuple{field("ab", &CaseTwins::lower), field("AB", &CaseTwins::upper)};
};
template <>
struct Fields<KindRecord> {
  static constexpr auto table = std::tuple{field("kind", &KindRecord::kind)};
};

namespace {

// There is no default label, so a compiler can warn when a new outcome is missing here.
const char* name(BindOutcome o) {
  switch (o) {
    case BindOutcome::stored: return "stored";
    case BindOutcome::need_more: return "need_more";
    case BindOutcome::cut_off: return "cut_off";
    case BindOutcome::malformed: return "malformed";
    case BindOutcome::not_an_object: return "not_an_object";
    case BindOutcome::member_failed: return "member_failed";
  }
  return "?";
}

// Passing true says that no more bytes will come, so a body that stops early has to give cut_off
// and not need_more. The record is returned even if the outcome is wrong, and callers then check
// it as well. ASSERT_EQ could not be used here, because it returns without a value.
template <class R>
R bind_whole(std::string_view body, BindOutcome expected) {
  Document doc;
  R record;
  const BindOutcome got = read_and_store(body, true, doc, record);
  EXPECT_EQ(got, expected) << "got " << name(got);
  return record;
}

// Syntax is settled before anything is stored: with "points": 01 the body is malformed, and the
// good name ahead of it is not kept. Wrong types are found member by member instead, so {"name":
// 12, "points": 3} reports member_failed yet leaves points at 3. Unknown keys are skipped whatever
// their value, and null leaves a field as it was.
TEST(JsonStore, BindOutcomeByBody) {
  struct Case {
    std::string body;
    BindOutcome outcome;
    TaskRecord after;
  };
  const TaskRecord fresh{};
  const Case cases[] = {
      {"", BindOutcome::cut_off, fresh},
      {" \t\r\n ", BindOutcome::cut_off, fresh},
      {R"({"name": "Sweep")", BindOutcome::cut_off, fresh},
      {R"({"name": "Sweep", "points": 01})", BindOutcome::malformed, fresh},
      {R"({"name": "Sweep", "points": 5,})", BindOutcome::malformed, fresh},
      {"name=x", BindOutcome::malformed, fresh},
      {"[]", BindOutcome::not_an_object, fresh},
      {R"([{"name": "x"}])", BindOutcome::not_an_object, fresh},
      {R"("x")", BindOutcome::not_an_object, fresh},
      {"5", BindOutcome::not_an_object, fresh},
      {"true", BindOutcome::not_an_object, fresh},
      {"false", BindOutcome::not_an_object, fresh},
      {"null", BindOutcome::stored, fresh},
      {"{}", BindOutcome::stored, fresh},
      {R"({"tid": 7, "name": "Sweep", "points": 5})", BindOutcome::stored, {7, "Sweep", 5}},
      {R"({"name": "Sweep", "extra": [1, {"x": null}], "more": {"a": [true]}, "points": null})",
       BindOutcome::stored,
       {0, "Sweep", 0}},
      {R"({"name": "Sweep", "points": "5"})", BindOutcome::member_failed, {0, "Sweep", 0}},
      {R"({"name": 12, "points": 3})", BindOutcome::member_failed, {0, "", 3}},
      {R"({"name": true, "tid": 1})", BindOutcome::member_failed, {1, "", 0}},
      {R"({"name": ["a"], "points": {"a": 1}, "tid": false})", BindOutcome::member_failed, fresh},
      {R"({"points": 1.5, "name": "kept"})", BindOutcome::member_failed, {0, "kept", 0}},
      // Trailing bytes change nothing.
      {R"({"name": "x"} trailing words)", BindOutcome::stored, {0, "x", 0}},
      {R"({"name": "x"} {"name": "y"})", BindOutcome::stored, {0, "x", 0}},
      {"null]", BindOutcome::stored, fresh},
      {"[] {", BindOutcome::not_an_object, fresh},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(bind_whole<TaskRecord>(c.body, c.outcome), c.after);
  }
}

TEST(JsonStore, ReadsMoreWhileTheBodyGoesOn) {
  const std::string body = R"({"tid": 12, "name": "Dust"})";
  Document doc;
  TaskRecord record;
  for (std::size_t n = 0; n < body.size(); ++n) {
    SCOPED_TRACE(n);
    // Each call gets the body again from its first byte, not just the new one, and reuses the same
    // doc and record, so leftovers of an earlier try must not show.
    ASSERT_EQ(read_and_store(std::string_view(body).substr(0, n), false, doc, record),
              BindOutcome::need_more);
    // Holds even once "tid": 12 has been read in full, as fields are set only after the closing
    // brace.
    ASSERT_EQ(record, TaskRecord{});
  }
  // The brace itself ends the object, so the value is whole although the end flag is still false.
  EXPECT_EQ(read_and_store(body, false, doc, record), BindOutcome::stored);
  EXPECT_EQ(record, (TaskRecord{12, "Dust", 0}));
  // A bare number needs the end of the body before it counts as whole.
  EXPECT_EQ(read_and_store("12", false, doc, record), BindOutcome::need_more);
  EXPECT_EQ(read_and_store("12", true, doc, record), BindOutcome::not_an_object);
}

TEST(JsonStore, Integers) {
  struct Case {
    std::string number;
    bool stored;
    std::int64_t value;  // the field afterwards; it starts at 42
  };
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // Its magnitude is one above max, so a reader that parses the digits as a positive number and
  // negates them afterwards would fail on this row.
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  // Fractions and exponents are refused by their form and not by their value: 5.0 and 1e2 are
  // whole numbers and still fail.
  const Case cases[] = {
      {"5", true, 5},
      {"-12", true, -12},
      {"0", true, 0},
      {"-0", true, 0},
      {"9223372036854775807", true, max},
      {"-9223372036854775808", true, min},
      {"9223372036854775806", true, max - 1},
      {"9223372036854775808", false, 42},
      {"-9223372036854775809", false, 42},
      {"100000000000000000000", false, 42},
      {"1.5", false, 42},
      {"5.0", false, 42},
      {"1e2", false, 42},
      {"2E1", false, 42},
      {"1e-0", false, 42},
      {"-0.0", false, 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    const std::string body = R"({"points": )" + c.number + "}";
    Document doc;
    // Every number here is valid JSON, so a refusal can only come from store.
    ASSERT_EQ(read_first_value(body, doc, true).status, ReadStatus::complete);
    // No row yields 42, so a field left alone cannot be mistaken for one that was written, not
    // even with 0.
    TaskRecord record{0, "", 42};
    EXPECT_EQ(store(doc, record), c.stored);
    EXPECT_EQ(record.points, c.value);
  }
}

TEST(JsonStore, KeysMatchExactlyThenIgnoringAsciiCase) {
  struct Case {
    std::string key;    // as written in the body, escapes included
    std::string field;  // the field that receives the value, or "" for none
  };
  const Case cases[] = {
      {"points", "points"},
      {"POINTS", "points"},
      {"pOiNtS", "points"},
      {"NAME", "name"},
      {"Name", "name"},
      {"\\u006eame", "name"},
      {"point\xC5\xBF", "points"},  // U+017F long s for s
      {"POINT\xC5\xBF", "points"},
      {"point\\u017f", "points"},  // the same, escaped: keys are decoded first
      {"poin\xC5\xBFs", ""},       // long s stands only for s
      {"\xC5\xBF", ""},
      {"tid", "tid"},
      {"TID", "tid"},
      {"nam", ""},
      {"names", ""},
      {" name", ""},
      {"na\\u0000me", ""},
      {"", ""},
      {"Points\xC5\xBF", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // The key is given twice, once with an integer and once with a text, so a row need not know
    // the type of its field. For "points" the 9 is stored and "t" fails; for "name" it is the
    // other way round. An unknown key skips both, hence the outcome stored.
    const std::string body = "{\"" + c.key + "\": 9, \"" + c.key + "\": \"t\"}";
    TaskRecord r = bind_whole<TaskRecord>(
        body, c.field.empty() ? BindOutcome::stored : BindOutcome::member_failed);
    // The integer lands in an integer field, the text in a text field; the other of the
    // two fails. Either way exactly the named field changes.
    const TaskRecord expected{c.field == "tid" ? 9 : 0, c.field == "name" ? "t" : "",
                              c.field == "points" ? 9 : 0};
    EXPECT_EQ(r, expected);
  }
}

TEST(JsonStore, KeyMatchingAcrossRecords) {
  // A long s takes two bytes, so this key has 10 bytes against the 8 of "password"; comparing
  // lengths first would wrongly reject it.
  const LoginRecord login = bind_whole<LoginRecord>(
      "{\"NAME\": \"ann\", \"pa\xC5\xBF\xC5\xBFword\": \"pw\"}", BindOutcome::stored);
  EXPECT_EQ(login, (LoginRecord{"ann", "pw"}));

  const HistoryRecord history = bind_whole<HistoryRecord>(
      R"({"UID": 1, "Tid": 2, "TIME": "t", "pointsgained": 3})", BindOutcome::stored);
  EXPECT_EQ(history, (HistoryRecord{1, 2, "t", 3}));
  // The second key lacks the last letter, so its 5 must not replace the 4.
  const HistoryRecord long_s = bind_whole<HistoryRecord>(
      "{\"POINT\xC5\xBFGAINED\": 4, \"pointsGaine\": 5}", BindOutcome::stored);
  EXPECT_EQ(long_s.points_gained, 4);

  // The exact key wins over an earlier field that matches only ignoring case; otherwise
  // the first field in table order takes it.
  EXPECT_EQ(bind_whole<CaseTwins>(R"({"AB": 1})", BindOutcome::stored), (CaseTwins{0, 1}));
  EXPECT_EQ(bind_whole<CaseTwins>(R"({"ab": 1})", BindOutcome::stored), (CaseTwins{1, 0}));
  EXPECT_EQ(bind_whole<CaseTwins>(R"({"Ab": 1})", BindOutcome::stored), (CaseTwins{1, 0}));

  // U+212A, the Kelvin sign, is three bytes in UTF-8 and folds to k, whether it is written raw or
  // as an escape.
  for (const char* key : {"\xE2\x84\xAAind", "\xE2\x84\xAAIND", "\\u212aind", "KIND"}) {
    SCOPED_TRACE(key);
    const std::string body = std::string("{\"") + key + "\": \"x\"}";
    EXPECT_EQ(bind_whole<KindRecord>(body, BindOutcome::stored).kind, "x");
  }
  // Neither key matches: the sign alone is too short, and in the second it stands where the d
  // should be.
  EXPECT_EQ(bind_whole<KindRecord>("{\"\xE2\x84\xAA\": \"x\", \"kin\xE2\x84\xAA\": \"y\"}",
                                   BindOutcome::stored)
                .kind,
            "");
}

TEST(JsonStore, DuplicateKeys) {
  struct Case {
    std::string body;
    BindOutcome outcome;
    std::string name;
  };
  // Members are applied in body order, so the last value that fits wins. A null or a wrong type
  // keeps the earlier text, and a failure stays in the outcome even when a later duplicate
  // succeeds, as in the last row.
  const Case cases[] = {
      {R"({"name": "a", "name": "b"})", BindOutcome::stored, "b"},
      {R"({"name": "a", "NAME": "b"})", BindOutcome::stored, "b"},
      {R"({"name": "a", "name": null})", BindOutcome::stored, "a"},
      {R"({"name": "a", "name": 7})", BindOutcome::member_failed, "a"},
      {R"({"name": "a", "name": {"x": 1}})", BindOutcome::member_failed, "a"},
      {R"({"name": 7, "name": "b"})", BindOutcome::member_failed, "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(bind_whole<TaskRecord>(c.body, c.outcome).name, c.name);
  }
}

TEST(JsonStore, TopLevelNullAndNonObjectsLeaveAFilledRecordAlone) {
  for (const char* body : {"null", "[]", "\"x\"", "1", "true"}) {
    SCOPED_TRACE(body);
    Document doc;
    ASSERT_EQ(read_first_value(body, doc, true).status, ReadStatus::complete);
    // Filled with values other than the defaults, so that a reset would be noticed too.
    TaskRecord record{3, "kept", 4};
    EXPECT_EQ(store(doc, record), std::string_view(body) == "null");
    EXPECT_EQ(record, (TaskRecord{3, "kept", 4}));
  }
}

TEST(JsonStore, TextsAreStoredDecoded) {
  struct Case {
    std::string value;  // a JSON string as written
    std::string stored;
  };
  // The pair d83d de00 joins into U+1F600, four bytes in UTF-8. A lone surrogate and the invalid
  // byte 0xFF each turn into U+FFFD. The text with a NUL needs its length of 3 spelled out, or the
  // expected string would end after "a".
  const Case cases[] = {
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {"\"\xFF\"", "\xEF\xBF\xBD"},
      {R"("a\u0000b")", std::string("a\0b", 3)},
      {"\"\x7F\"", "\x7F"},
      {R"("")", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string body = R"({"name": )" + c.value + "}";
    EXPECT_EQ(bind_whole<TaskRecord>(body, BindOutcome::stored).name, c.stored);
  }
}

TEST(JsonStore, UnknownKeyOverDeepestNestingBinds) {
  // The object around it is one level more, so the first body nests exactly max_depth deep, the
  // most that is accepted.
  const std::string deep = std::string(max_depth - 1, '[') + std::string(max_depth - 1, ']');
  EXPECT_EQ(bind_whole<TaskRecord>(R"({"x": )" + deep + "}", BindOutcome::stored), TaskRecord{});
  // One more array makes max_depth + 1 levels. The limit applies under unknown keys as well, and
  // the name read before it is not stored.
  EXPECT_EQ(bind_whole<TaskRecord>(R"({"name": "a", "x": [)" + deep + "]}", BindOutcome::malformed),
            TaskRecord{});
}

}  // namespace
}  // namespace tally::json

/*
 * Drives read_first_value over tables of inputs and checks the status, the end offset and the
 * nodes left in the Document. A complete read leaves the value as a flat preorder run of nodes,
 * which dump turns into one comparable string; after a partial or error read the Document must be
 * empty. The last argument says whether the body has ended, which matters for a top-level number
 * that touches the end of the buffer.
 */
#include "json/reader.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <vector>

namespace tally::json {
namespace {

// The nodes in preorder, one token each: containers as [n or {n (child count), strings
// quoted with their decoded bytes, numbers as #text, literals as t, f, n.
std::string dump(const Document& doc) {
  std::string s;
  // Going by index rather than by next() visits the children too. The input [[1, 2], "s"] has five
  // nodes and gives [2 [2 #1 #2 "s", while an empty Document gives an empty string.
  for (std::size_t i = 0; i < doc.size(); ++i) {
    if (i != 0) s += ' ';
    switch (doc.kind(i)) {
      case NodeKind::null_value: s += 'n'; break;
      case NodeKind::true_value: s += 't'; break;
      case NodeKind::false_value: s += 'f'; break;
      case NodeKind::number:
        s += '#';
        s += doc.text(i);
        break;
      case NodeKind::string:
        s += '"';
        s += doc.text(i);
        s += '"';
        break;
      case NodeKind::array:
        s += '[';
        s += std::to_string(doc.count(i));
        break;
      case NodeKind::object:
        s += '{';
        // An object counts members, not nodes: one with the single pair "k": 1 prints {1 although
        // a key node and a value node follow.
        s += std::to_string(doc.count(i));
        break;
    }
  }
  return s;
}

const char* name(ReadStatus s) {
  switch (s) {
    case ReadStatus::complete: return "complete";
    case ReadStatus::partial: return "partial";
    case ReadStatus::error: return "error";
  }
  return "?";
}

TEST(JsonReader, AcceptsValuesAndStopsRightAfterThem) {
  struct Case {
    std::string input;
    std::string nodes;
    // Offset just past the value, counted from the start of the input: four leading white-space
    // bytes and {} make 6, while 1.5.3 stops at 3, before the second point.
    std::size_t end;
  };
  const Case cases[] = {
      {" \t\r\n{}", "{0", 6},
      {"[]", "[0", 2},
      {"[ ]", "[0", 3},
      {"{ \n}", "{0", 4},
      {"\"\"", "\"\"", 2},
      {"0", "#0", 1},
      {"-0", "#-0", 2},
      {"-12.50e+3", "#-12.50e+3", 9},
      {"1E2", "#1E2", 3},
      {"2e-1", "#2e-1", 4},
      {"true", "t", 4},
      {"false", "f", 5},
      {"null", "n", 4},
      {R"({"a": [1, -2.5, true, false, null], "b": {}, "c": "x"})",
       R"({3 "a" [5 #1 #-2.5 t f n "b" {0 "c" "x")", 54},
      {R"([[1, 2], {"k": [3]}, "s"])", R"([3 [2 #1 #2 {1 "k" [1 #3 "s")", 25},
      {R"(["\"\\\/\b\f\n\r\t"])", "[1 \"\"\\/\b\f\n\r\t\"", 20},
      // clang-format off
      {R"(["\u00e9\u00C9\u0041"])", "[1 \"\xC3\xA9\xC3\x89" "A\"", 22},
      // clang-format on
      // Nothing after the value is looked at, well formed or not.
      {R"({"name": "x"} trailing words)", R"({1 "name" "x")", 13},
      {"[1]]", "[1 #1", 3},
      {"1.5.3", "#1.5", 3},
      {"12 34", "#12", 2},
      {"truex", "t", 4},
      {"null,", "n", 4},
      {R"("a""b")", R"("a")", 3},
      {"-7}", "#-7", 2},
  };
  Document doc;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const ReadResult r = read_first_value(c.input, doc, true);
    ASSERT_EQ(r.status, ReadStatus::complete) << name(r.status) << " at " << r.end;
    EXPECT_EQ(r.end, c.end);
    EXPECT_EQ(dump(doc), c.nodes);
    // Skipping the root must land just past the last node.
    EXPECT_EQ(doc.next(0), doc.size());
  }
}

TEST(JsonReader, RefusesMalformedValues) {
  // Several entries end in a byte that proves the fault, since the shorter text would merely be
  // cut off: 1. is partial but 1.x is an error, tru is partial but tru e is an error.
  const std::string cases[] = {
      "\xEF\xBB\xBF{}",  // byte-order mark
      "'a'",
      "{'a': 1}",
      "/* c */ 1",
      "// c\n1",
      "[1,]",
      "{\"a\": 1,}",
      "[,1]",
      "{,}",
      "01",
      "-01",
      "[01]",
      "{\"points\": 01}",
      "+1",
      ".5",
      "-x",
      "1.x",
      "[1.]",
      "1ex",
      "1e+x",
      "[1e]",
      "NaN",
      "Infinity",
      "-Infinity",
      "{a: 1}",
      "{1: 2}",
      "{\"a\" 1}",
      "{\"a\": 1 \"b\": 2}",
      "[1 2]",
      "[1}",
      "{\"a\": 1]",
      "tru e",
      "nul1",
      "True",
      "\"\\x\"",
      "\"\\U0041\"",
      "\"\\u12G4\"",
      "\"\\u 123\"",
      "\"\\ud800\\uZZZZ\"",
      "\"\\'\"",
      // clang-format off
      std::string("\"a\x01" "b\""),
      // clang-format on
      "\"a\nb\"",
      "\"a\tb\"",
      std::string("\"\0\"", 3),
      "name=x",
      "]",
      "}",
      ":",
      ",",
  };
  Document doc;
  for (const std::string& input : cases) {
    SCOPED_TRACE(input);
    // More input cannot repair a value that is already wrong, so the answer must be the same
    // whether or not the body has ended.
    for (const bool at_end : {false, true}) {
      const ReadResult r = read_first_value(input, doc, at_end);
      EXPECT_EQ(r.status, ReadStatus::error) << name(r.status) << " at_end=" << at_end;
      // For [1 2] the array and its first number come before the fault, yet no node may remain.
      EXPECT_TRUE(doc.empty());
    }
  }
}

TEST(JsonReader, CutOffInputIsPartialWhereverItEnds) {
  const std::string cases[] = {
      "",
      "  \r\n\t ",
      "{",
      "{\"a\"",
      "{\"a\":",
      "{\"a\": 1",
      "{\"a\": 1,",
      "{\"a\": 1, \"b",
      "[1, 2",
      "[12",
      "[true",
      "\"abc",
      "\"ab\\",
      "\"\\u12",
      "\"\\ud83d",
      "\"\\ud83d\\",
      "\"\\ud83d\\u",
      "\"\\ud83d\\ude0",
      "\"\xE2\x82",  // a UTF-8 sequence that the next bytes may complete
      "\"\xF0\x9F\x98",
      "tru",
      "f",
      "nul",
      "-",
      "1.",
      "-0.",
      "1e",
      "1E+",
      "{\"name\": \"Sweep\"",
  };
  Document doc;
  for (const std::string& input : cases) {
    SCOPED_TRACE(input);
    // The end of the body does not turn partial into error, so the caller can still tell a cut-off
    // value from a malformed one. A number inside an open container, as in [12, is partial even
    // then, because the closing bracket is lacking.
    for (const bool at_end : {false, true}) {
      const ReadResult r = read_first_value(input, doc, at_end);
      EXPECT_EQ(r.status, ReadStatus::partial) << name(r.status) << " at_end=" << at_end;
      EXPECT_TRUE(doc.empty());
    }
  }
}

TEST(JsonReader, TopLevelNumberAtBufferEndNeedsTheEndOfBody) {
  struct Case {
    std::string input;
    ReadStatus before_end;  // with more body to come
    std::size_t end;        // of the complete value once the body has ended
  };
  const Case cases[] = {
      {"12", ReadStatus::partial, 2},
      {"-0", ReadStatus::partial, 2},
      {"0", ReadStatus::partial, 1},
      {"1.5", ReadStatus::partial, 3},
      {"1.5e3", ReadStatus::partial, 5},
      // A byte that cannot continue the number ends it in any buffer.
      {"12 ", ReadStatus::complete, 2},
      {"12,", ReadStatus::complete, 2},
      // No byte can continue a finished literal.
      {"true", ReadStatus::complete, 4},
      {"null", ReadStatus::complete, 4},
  };
  Document doc;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // With more body to come, 12 may go on as 123 and 0 as 0.5, so the reader has to hold back.
    const ReadResult more = read_first_value(c.input, doc, false);
    EXPECT_EQ(more.status, c.before_end) << name(more.status);
    const ReadResult whole = read_first_value(c.input, doc, true);
    ASSERT_EQ(whole.status, ReadStatus::complete) << name(whole.status);
    EXPECT_EQ(whole.end, c.end);
  }
}

TEST(JsonReader, DecodesStrings) {
  struct Case {
    std::string input;  // a whole JSON string
    std::string text;   // decoded bytes
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // A surrogate pair joins into one character: d83d and de00 give 0x10000 + 0x3d * 0x400 + 0x200 =
  // 0x1f600, four bytes in UTF-8. A surrogate without its partner becomes one U+FFFD, and the
  // escape after it is read afresh. Raw bytes that form no valid sequence are replaced one by one,
  // so e2 82 before A gives two replacements and then A.
  const Case cases[] = {
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\u20ac\u07FF\u0080")", "\xE2\x82\xAC\xDF\xBF\xC2\x80"},
      {R"("\u0000")", std::string("\0", 1)},
      {R"("\ud800")", fffd},
      {R"("\udc00")", fffd},
      {R"("\ude00\ud83d")", fffd + fffd},
      {R"("\ud800x")", fffd + "x"},
      {R"("\ud800\u0041")", fffd + "A"},
      {R"("\ud800\n")", fffd + "\n"},
      {R"("\ud800\ud83d\ude00")", fffd + "\xF0\x9F\x98\x80"},
      {"\"\xFF\"", fffd},
      {"\"a\x80z\"", "a" + fffd + "z"},
      {"\"\xC0\xAF\"", fffd + fffd},                        // overlong
      {"\"\xE0\x80\x80\"", fffd + fffd + fffd},             // overlong
      {"\"\xED\xA0\x80\"", fffd + fffd + fffd},             // an encoded surrogate
      {"\"\xF4\x90\x80\x80\"", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\"\xF8\x88\x80\x80\x80\"", fffd + fffd + fffd + fffd + fffd},
      // clang-format off
      {"\"\xE2\x82" "A\"", fffd + fffd + "A"},  // cut-short sequence
      // clang-format on
      {"\"\xC3\"", fffd},  // a lead byte right before the quote
      {"\"\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD\"", "\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD"},
      {"\"\x7F/\"", "\x7F/"},
  };
  Document doc;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const ReadResult r = read_first_value(c.input, doc, true);
    ASSERT_EQ(r.status, ReadStatus::complete) << name(r.status) << " at " << r.end;
    // end counts input bytes, not decoded ones: the first case is 14 bytes long and decodes to 4.
    EXPECT_EQ(r.end, c.input.size());
    ASSERT_EQ(doc.kind(0), NodeKind::string);
    EXPECT_EQ(doc.text(0), c.text);
  }
}

TEST(JsonReader, NextSkipsWholeSubValues) {
  Document doc;
  const std::string input = R"({"a": [[1, {"b": 2}], 3], "c": {"d": []}, "e": 4})";
  ASSERT_EQ(read_first_value(input, doc, true).status, ReadStatus::complete);
  // Walk the members of the top-level object by skipping each value.
  std::vector<std::string> keys;
  // k stands on a key and k + 1 on its value, so next(k + 1) is the next key. Here k goes 1, 9, 13
  // and then 15, which equals next(0) and ends the loop; the deeper keys b and d are jumped over.
  for (std::size_t k = 1; k < doc.next(0); k = doc.next(k + 1)) keys.emplace_back(doc.text(k));
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "c", "e"}));
  EXPECT_EQ(doc.count(0), 3u);
}

// Reads the same reused Document from a long value then a short one: nothing of the
// first may leak into the second.
TEST(JsonReader, ReusedDocumentHoldsOnlyTheLastValue) {
  Document doc;
  ASSERT_EQ(read_first_value(R"({"long": ["aaaaaaaa", 1, 2, 3]})", doc, true).status,
            ReadStatus::complete);
  ASSERT_EQ(read_first_value(R"(["b"])", doc, true).status, ReadStatus::complete);
  EXPECT_EQ(dump(doc), R"([1 "b")");
  // An incomplete read must also clear the nodes of the complete read before it.
  ASSERT_EQ(read_first_value("[1, 2", doc, true).status, ReadStatus::partial);
  EXPECT_TRUE(doc.empty());
}

// nested(2) is [[]]: depth counts the arrays, and the innermost one is empty.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonReader, NestingLimit) {
  struct Case {
    std::string input;
    ReadStatus status;
  };
  // Objects and arrays count alike: one object around max_depth - 1 arrays just fits, and one
  // array more is refused. Exactly max_depth brackets left open are partial, as the limit is
  // reached but not passed.
  const Case cases[] = {
      {nested(max_depth), ReadStatus::complete},
      {nested(max_depth + 1), ReadStatus::error},
      {"{\"x\": " + nested(max_depth - 1) + "}", ReadStatus::complete},
      {"{\"x\": " + nested(max_depth) + "}", ReadStatus::error},
      {std::string(max_depth, '['), ReadStatus::partial},
  };
  Document doc;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 8) + "... size " + std::to_string(c.input.size()));
    const ReadResult r = read_first_value(c.input, doc, true);
    EXPECT_EQ(r.status, c.status) << name(r.status);
    if (c.status == ReadStatus::complete) {
      EXPECT_EQ(r.end, c.input.size());
    }
  }
}

// The refusal comes at the first bracket beyond the limit, not after scanning the rest.
TEST(JsonReader, HundredThousandOpeningBracketsRefusedAtTheLimit) {
  Document doc;
  const ReadResult r = read_first_value(std::string(100'000, '['), doc, false);
  EXPECT_EQ(r.status, ReadStatus::error);
  // Brackets at offsets 0 to max_depth - 1 are accepted, so the first one refused sits at offset
  // max_depth.
  EXPECT_EQ(r.end, max_depth);
  EXPECT_TRUE(doc.empty());
}

// Carries the input into the thread and the result out of it. The input is only pointed to, so it
// must outlive the thread, and result may be read once the thread is joined.
struct DeepRead {
  const std::string* input;
  ReadResult result;
};

void* read_deep(void* arg) {
  auto* job = static_cast<DeepRead*>(arg);
  Document doc;
  job->result = read_first_value(*job->input, doc, true);
  return nullptr;
}

// Connection threads have small stacks; the deepest accepted value must not need one
// frame per level.
TEST(JsonReader, DeepestValueReadsOnASmallStack) {
  const std::string input = nested(max_depth);
  // Starts as an error so that a thread that stored nothing cannot pass for a complete read.
  DeepRead job{&input, {ReadStatus::error, 0}};
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 128 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, read_deep, &job), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(job.result.status, ReadStatus::complete);
  EXPECT_EQ(job.result.end, input.size());
}

}  // namespace
}  // namespace tally::json

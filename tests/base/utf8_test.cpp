#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using tally::utf8::decode_valid;
using tally::utf8::sequence_length;
using tally::utf8::truncated;

int length_of(std::string_view s) {
  return sequence_length(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// Each boundary of the well-formed table: the first and last value of every length, and
// the bytes just outside each range of the second byte.
TEST(Utf8, SequenceLengthAndCodePointAtEveryBoundary) {
  struct Case {
    std::string bytes;
    int length;
    char32_t code;  // for a valid sequence
  };
  const Case cases[] = {
      {std::string(1, '\0'), 1, 0},
      {"\x7F", 1, 0x7F},
      {"\xC2\x80", 2, 0x80},
      {"\xDF\xBF", 2, 0x7FF},
      {"\xE0\xA0\x80", 3, 0x800},
      {"\xED\x9F\xBF", 3, 0xD7FF},
      {"\xEE\x80\x80", 3, 0xE000},
      {"\xEF\xBF\xBF", 3, 0xFFFF},
      {"\xF0\x90\x80\x80", 4, 0x10000},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"\xC3\xA9z", 2, 0xE9},  // bytes after the sequence are not looked at
      // No sequence begins here.
      {"\x80", 0, 0},
      {"\xBF", 0, 0},
      {"\xC0\x80", 0, 0},          // overlong lead
      {"\xC1\xBF", 0, 0},          // overlong lead
      {"\xE0\x9F\xBF", 0, 0},      // overlong
      {"\xED\xA0\x80", 0, 0},      // a surrogate
      {"\xF0\x8F\xBF\xBF", 0, 0},  // overlong
      {"\xF4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0, 0},
      {"\xFF", 0, 0},
      {"\xC3\x41", 0, 0},  // not a continuation byte
      {"\xE2\x82\x41", 0, 0},
      // A valid beginning that needs more bytes.
      {"\xC3", truncated, 0},
      {"\xE2\x82", truncated, 0},
      {"\xF0\x9F\x98", truncated, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    const int length = length_of(c.bytes);
    ASSERT_EQ(length, c.length);
    if (length > 0) {
      EXPECT_EQ(decode_valid(reinterpret_cast<const unsigned char*>(c.bytes.data()), length),
                c.code);
    }
  }
}

TEST(Utf8, AppendEncodesWhatDecodeReads) {
  for (char32_t code : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFDu, 0xFFFFu,
                        0x10000u, 0x10FFFFu}) {
    SCOPED_TRACE(static_cast<unsigned>(code));
    std::string out;
    tally::utf8::append(code, out);
    ASSERT_EQ(length_of(out), static_cast<int>(out.size()));
    EXPECT_EQ(decode_valid(reinterpret_cast<const unsigned char*>(out.data()),
                           static_cast<int>(out.size())),
              code);
  }
}

}  // namespace

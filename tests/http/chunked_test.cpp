/*
 * Checks that the chunked-body decoder gives the same status, byte count and body however its
 * input is cut up and however little output room it gets. One table of good and bad inputs drives
 * two tests: the first compares rows with their expected results, the second takes the whole-input
 * run as the reference for split runs. Both go through feed(), which carries one decoder across
 * the pieces and sums its steps into an Outcome. The remaining tests call decode() directly,
 * because they look at single steps: unfinished input, a full buffer, and calls after the end or
 * an error.
 */
#include "http/chunked.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tally::http {
namespace {

using namespace std::string_literals;

// Totals over a run of decode() calls: the status is that of the last step, while consumed and
// body add up over the steps.
struct Outcome {
  ParseStatus status = ParseStatus::partial;
  std::size_t consumed = 0;
  std::string body;
};

// Feeds pieces one after another the way a body reader does: the same decoder, each piece
// until it is used up or the decoder stops, with an output buffer of cap bytes.
Outcome feed(const std::vector<std::string_view>& pieces, std::size_t cap) {
  ChunkedDecoder d;
  Outcome o;
  std::vector<char> buf(cap);
  for (std::string_view piece : pieces) {
    // Every call uses or produces at least one byte, so the loop is bounded by the input.
    for (std::size_t guard = 0; guard <= 2 * piece.size() + 1; ++guard) {
      const ChunkedDecoder::Step s = d.decode(piece, buf.data(), cap);
      EXPECT_LE(s.produced, cap);
      EXPECT_LE(s.consumed, piece.size());
      // Appended by length, so a NUL in the data is kept. The buffer is reused from its start by
      // the next call.
      o.body.append(buf.data(), s.produced);
      o.consumed += s.consumed;
      piece.remove_prefix(s.consumed);
      o.status = s.status;
      // Complete and error both end the run, even with input left over, so consumed can be less
      // than the pieces hold. After an error done() must be false.
      if (s.status != ParseStatus::partial) {
        EXPECT_EQ(d.done(), s.status == ParseStatus::complete);
        return o;
      }
      if (piece.empty()) break;
    }
    // Fails when the guard ran out first: a decoder that neither consumes nor produces ends in a
    // test failure here, not in an endless loop.
    EXPECT_TRUE(piece.empty()) << "decoder stopped making progress";
  }
  return o;
}

struct Case {
  const char* name;
  std::string in;
  ParseStatus status;
  std::string body = "";
  // Zero can stand for "all" because a complete body takes at least the bytes of its last chunk,
  // so it is never a real count.
  std::size_t consumed = 0;  // for complete; 0 means all of in
};

Case ok(const char* name, std::string in, std::string body, std::size_t consumed = 0) {
  return Case{name, std::move(in), ParseStatus::complete, std::move(body), consumed};
}
// The expected body stays empty and is not compared by the Table test, which checks only the
// status of such rows.
Case bad(const char* name, std::string in) { return Case{name, std::move(in), ParseStatus::error}; }

std::vector<Case> cases() {
  const std::string long_trailer = "X-T: " + std::string(4000, 'v') + "\r\n";  // < 4 KiB
  // Grown line by line until the total passes the trailer limit. Each line is short enough on its
  // own, as the "long trailer lines" row shows, so only the sum can cause the error.
  std::string many_trailers;
  while (many_trailers.size() <= ChunkedDecoder::max_trailer_bytes) many_trailers += long_trailer;
  // Rows with a NUL use the s suffix, since a plain literal would end at the NUL. Some rows fail
  // later than they seem to: with size 7, "hello" and its CRLF are taken as the seven data bytes,
  // and the error is the "0" where a line end belongs. 8000000000000000 is 2^63, one more than
  // int64 holds.
  return {
      ok("one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello"),
      ok("several chunks", "3\r\nabc\r\n1\r\nd\r\n0\r\n\r\n", "abcd"),
      ok("empty body", "0\r\n\r\n", ""),
      ok("hex digits in both cases", "a\r\n0123456789\r\nB\r\nabcdefghijk\r\n0\r\n\r\n",
         "0123456789abcdefghijk"),
      ok("leading zeros", "0005\r\nhello\r\n000\r\n\r\n", "hello"),
      ok("bare LF line ends", "5\nhello\n0\n\n", "hello"),
      ok("CRLF inside data", "4\r\n\r\n\r\n\r\n0\r\n\r\n", "\r\n\r\n"),
      ok("NUL in data", "3\r\na\0b\r\n0\r\n\r\n"s, "a\0b"s),
      ok("extensions", "5;a=b\r\nhello\r\n0;last\r\n\r\n", "hello"),
      ok("extensions with blanks", "5 ; a = b ;c\t;d=\"q\"\r\nhello\r\n0\r\n\r\n", "hello"),
      ok("quoted extension with escapes", "5;n=\"a\\\"b; c=d\\\\\"\r\nhello\r\n0;x=\"\"\r\n\r\n",
         "hello"),
      ok("trailers", "5\r\nhello\r\n0\r\nX-Sum: 1\r\nEmpty:\r\nY: a b\t\r\n\r\n", "hello"),
      ok("long trailer lines", "0\r\n" + long_trailer + long_trailer + "\r\n", ""),
      ok("stops at the end of the body", "1\r\nx\r\n0\r\n\r\nGET / HTTP/1.1\r\n", "x", 11),

      bad("empty size", "\r\nhello\r\n0\r\n\r\n"),
      bad("plus sign", "+5\r\nhello\r\n0\r\n\r\n"),
      bad("minus sign", "-5\r\nhello\r\n0\r\n\r\n"),
      bad("0x prefix", "0x5\r\nhello\r\n0\r\n\r\n"),
      bad("blank before the size", " 5\r\nhello\r\n0\r\n\r\n"),
      bad("blank after the size without extension", "5 \r\nhello\r\n0\r\n\r\n"),
      bad("size past int64", "8000000000000000\r\n"),
      bad("size far past int64", "fffffffffffffffff\r\n"),
      bad("non-hex digit", "5g\r\nhello\r\n0\r\n\r\n"),
      bad("chunk longer than its size", "3\r\nhello\r\n0\r\n\r\n"),
      bad("stray byte after the data", "3\r\nabcX0\r\n\r\n"),
      bad("empty size line where the last chunk belongs", "\r\n\r\n"),
      bad("extension without a size", ";a\r\n\r\n"),
      bad("control byte after the size", "5\x01\r\nhello\r\n0\r\n\r\n"),
      bad("chunk shorter than its size", "7\r\nhello\r\n0\r\n\r\n"),
      bad("bare CR after the size", "5\rhello\r\n0\r\n\r\n"),
      bad("bare CR after the data", "5\r\nhello\rX\r\n0\r\n\r\n"),
      bad("bare CR at the end", "0\r\n\rX"),
      bad("empty extension name", "5;\r\nhello\r\n0\r\n\r\n"),
      bad("extension without value", "5;a=\r\nhello\r\n0\r\n\r\n"),
      bad("blank before the line end in an extension", "5;a \r\nhello\r\n0\r\n\r\n"),
      bad("bad byte in an extension", "5;a@b\r\nhello\r\n0\r\n\r\n"),
      bad("unterminated quoted extension", "5;a=\"b\r\nhello\r\n0\r\n\r\n"),
      bad("size line too long", "5;a=" + std::string(ChunkedDecoder::max_line_bytes, 'x') + "\r\n"),
      bad("trailer folded", "0\r\nX: a\r\n b\r\n\r\n"),
      bad("trailer without colon", "0\r\nX-Sum\r\n\r\n"),
      bad("trailer blank before colon", "0\r\nX-Sum : 1\r\n\r\n"),
      bad("trailer with empty name", "0\r\n: 1\r\n\r\n"),
      bad("trailer with NUL", "0\r\nX: a\0b\r\n\r\n"s),
      bad("trailer line too long", "0\r\nX: " + std::string(ChunkedDecoder::max_line_bytes, 'v')),
      bad("trailers too long", "0\r\n" + many_trailers + "\r\n"),
  };
}

TEST(ChunkedDecoder, Table) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // The body is never longer than its encoded form, so the output cannot fill up here.
    const Outcome o = feed({c.in}, c.in.size() + 1);
    ASSERT_EQ(o.status, c.status);
    if (c.status == ParseStatus::complete) {
      EXPECT_EQ(o.body, c.body);
      EXPECT_EQ(o.consumed, c.consumed == 0 ? c.in.size() : c.consumed);
    }
  }
}

// The outcome must not depend on how the body arrives or how much room the reader
// offers: split in two at every position, byte by byte, and one output byte at a time.
TEST(ChunkedDecoder, EverySplitAgreesWithTheWhole) {
  for (const Case& c : cases()) {
    if (c.in.size() > 256) continue;  // the long-line rows only test limits
    SCOPED_TRACE(c.name);
    const Outcome whole = feed({c.in}, c.in.size() + 1);
    const std::string_view in = c.in;
    // Both ends are included, so the decoder is also given an empty first piece, which must change
    // nothing.
    for (std::size_t at = 0; at <= in.size(); ++at) {
      SCOPED_TRACE("split at " + std::to_string(at));
      // Seven bytes of room make longer bodies fill the buffer too: the 21 bytes of the hex digits
      // row need at least three calls.
      const Outcome split = feed({in.substr(0, at), in.substr(at)}, 7);
      EXPECT_EQ(split.status, whole.status);
      // Holds for bad rows as well: the error must come at the same byte, with the same data
      // delivered before it.
      EXPECT_EQ(split.consumed, whole.consumed);
      EXPECT_EQ(split.body, whole.body);
    }
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < in.size(); ++i) bytes.push_back(in.substr(i, 1));
    const Outcome by_byte = feed(bytes, 1);
    EXPECT_EQ(by_byte.status, whole.status);
    EXPECT_EQ(by_byte.consumed, whole.consumed);
    EXPECT_EQ(by_byte.body, whole.body);
  }
}

TEST(ChunkedDecoder, PartialUntilTheEnd) {
  // Each entry stops at a different point of the format. The last has the largest size an int64
  // holds, which is accepted and simply waits for more data.
  const std::vector<std::string> unfinished = {"",
                                               "5",
                                               "5\r",
                                               "5\r\nhel",
                                               "5\r\nhello",
                                               "5\r\nhello\r\n",
                                               "5\r\nhello\r\n0\r\n",
                                               "0\r\nX: 1\r\n",
                                               "0\r\n\r",
                                               "7fffffffffffffff\r\nabc"};
  for (const std::string& in : unfinished) {
    SCOPED_TRACE(in);
    ChunkedDecoder d;
    char buf[16];
    const ChunkedDecoder::Step s = d.decode(in, buf, sizeof buf);
    EXPECT_EQ(s.status, ParseStatus::partial);
    // All input is taken even in mid-line, so the decoder itself must remember a half-read size or
    // a lone CR; the caller does not send those bytes again.
    EXPECT_EQ(s.consumed, in.size());
    EXPECT_FALSE(d.done());
  }
}

TEST(ChunkedDecoder, FullOutputLeavesInputForTheNextCall) {
  ChunkedDecoder d;
  const std::string in = "5\r\nhello\r\n0\r\n\r\n";
  char buf[3];
  ChunkedDecoder::Step s = d.decode(in, buf, sizeof buf);
  EXPECT_EQ(s.status, ParseStatus::partial);
  // Three bytes of size line plus the three data bytes that fit; "lo" stays with the caller.
  EXPECT_EQ(s.consumed, 6u);
  EXPECT_EQ(std::string(buf, s.produced), "hel");
  // Once the data fits, the decoder reads on through the last chunk without needing room.
  s = d.decode(std::string_view(in).substr(6), buf, 2);
  EXPECT_EQ(s.status, ParseStatus::complete);
  EXPECT_EQ(s.consumed, in.size() - 6);
  EXPECT_EQ(std::string(buf, s.produced), "lo");
  EXPECT_TRUE(d.done());
}

TEST(ChunkedDecoder, StaysFinished) {
  ChunkedDecoder d;
  char buf[8];
  ASSERT_EQ(d.decode("0\r\n\r\n", buf, sizeof buf).status, ParseStatus::complete);
  // A well-formed chunk, so a decoder that started over would consume it. After the end, these
  // bytes belong to whatever follows the body.
  ChunkedDecoder::Step s = d.decode("1\r\nx\r\n", buf, sizeof buf);
  EXPECT_EQ(s.status, ParseStatus::complete);
  EXPECT_EQ(s.consumed, 0u);
  EXPECT_EQ(s.produced, 0u);

  ChunkedDecoder e;
  ASSERT_EQ(e.decode("z", buf, sizeof buf).status, ParseStatus::error);
  EXPECT_TRUE(e.failed());
  // Valid input does not clear an error; only reset() makes the decoder usable again.
  s = e.decode("0\r\n\r\n", buf, sizeof buf);
  EXPECT_EQ(s.status, ParseStatus::error);
  EXPECT_EQ(s.consumed, 0u);

  e.reset();
  EXPECT_EQ(e.decode("0\r\n\r\n", buf, sizeof buf).status, ParseStatus::complete);
}

}  // namespace
}  // namespace tally::http

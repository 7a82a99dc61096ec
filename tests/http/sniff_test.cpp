/*
 * Feeds short bodies to sniff_content_type and compares the content type it returns, parameters
 * included, with the one expected. Each test is a table for one family of formats, and its rows go
 * one by one through run, so a new case is just a new row. Many rows sit beside a near miss, which
 * shows where a signature stops matching and the answer drops back to plain text or binary.
 */
#include "http/sniff.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tally::http {
namespace {

using namespace std::string_literals;

struct Case {
  const char* name;
  // A plain literal converts up to its first NUL, so a row with \0 in its bytes needs the s
  // suffix, which keeps the full length.
  std::string body;
  std::string_view type;
};

constexpr std::string_view html = "text/html; charset=utf-8";
constexpr std::string_view xml = "text/xml; charset=utf-8";
constexpr std::string_view text = "text/plain; charset=utf-8";
// Expected where no signature matches and the body holds a control byte that text may not have.
constexpr std::string_view binary = "application/octet-stream";

// A big-endian 32-bit box length followed by the rest of an ISO media "ftyp" box.
std::string ftyp_box(unsigned size, std::string rest) {
  // The casts are required, since narrowing an unsigned inside braces does not compile. The size
  // is written as given and not worked out from rest, which lets a row announce a wrong length. A
  // size of 24 becomes the bytes 00 00 00 18.
  std::string box{static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                  static_cast<char>(size >> 8), static_cast<char>(size)};
  return box + "ftyp" + rest;
}

void run(const Case& c) {
  // All rows share one EXPECT line, so only this name tells which row failed.
  SCOPED_TRACE(c.name);
  EXPECT_EQ(sniff_content_type(c.body), c.type);
}

// Leading white space is skipped, and tag names match in either case but need a blank or > right
// after them. A vertical tab is not skipped and is itself a binary byte, so that row ends as
// binary and not as text.
TEST(SniffTest, Markup) {
  const Case cases[] = {
      {"html tag", "<html><body>hi</body></html>", html},
      {"upper-case tag after white space", " \t\r\n\f<HTML lang=en>", html},
      {"doctype in mixed case", "<!DoCtYpE hTmL>", html},
      {"comment needs a terminator too", "<!-- note -->", html},
      {"comment run into text", "<!--note-->", text},
      {"single-letter tag", "<b>bold</b>", html},
      {"anchor with attribute", "<a href=x>", html},
      {"heading", "<h1>t</h1>", html},
      {"paragraph", "<P>", html},
      {"tag name must end at blank or >", "<bread>", text},
      {"unknown tag", "<span>x</span>", text},
      {"tag at the very end has no terminator", "<html", text},
      {"tag ended by line feed is no tag", "<html\n>", text},
      {"vertical tab is neither space nor text", "\v<html>", binary},
      {"xml declaration", "<?xml version=\"1.0\"?><a/>", xml},
      {"xml after white space", "\n\n<?xml ", xml},
      {"xml declaration is case-sensitive", "<?XML version", text},
  };
  for (const Case& c : cases) run(c);
}

// With no signature matched, one control byte decides for binary; tab, line feed, form feed,
// carriage return and escape are exempt. JSON has no type of its own here. The UTF-8 literal is
// split before "e" because a hex escape takes in every hex digit that follows it.
TEST(SniffTest, TextAndJson) {
  const Case cases[] = {
      {"empty body", "", text},
      {"json object", R"({"TID":1,"Name":"x"})", text},
      {"json array", "[1,2,3]", text},
      {"json null", "null", text},
      {"plain words", "404 page not found", text},
      // clang-format off
      {"utf-8 letters", "gr\xC3\xBC\xC3\x9F" "e", text},
      // clang-format on
      {"escape is allowed in text", "\x1B[1mbold\x1B[0m", text},
      {"tab, line feed, form feed, carriage return", "a\tb\nc\fd\re", text},
      {"nul byte", "ab\0cd"s, binary},
      {"byte 0x01", "\x01", binary},
      {"byte 0x1F", "x\x1F", binary},
      {"byte 0x1A", "x\x1A", binary},
      {"byte 0x0E", "x\x0E", binary},
      {"DEL is not binary", "x\x7F", text},
  };
  for (const Case& c : cases) run(c);
}

// These signatures count only at byte 0, unlike tags. Byte order marks must be checked before the
// binary test, as UTF-16 text is full of NUL bytes, and the UTF-8 mark also wins over the markup
// behind it.
TEST(SniffTest, DocumentsAndByteOrderMarks) {
  const Case cases[] = {
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"pdf signature is not found after white space", " %PDF-1.7", text},
      {"postscript", "%!PS-Adobe-3.0\n", "application/postscript"},
      {"utf-16 big-endian mark", "\xFE\xFF\0a"s, "text/plain; charset=utf-16be"},
      // clang-format off
      {"utf-16 little-endian mark", "\xFF\xFE" "a\0"s, "text/plain; charset=utf-16le"},
      // clang-format on
      {"utf-8 mark", "\xEF\xBB\xBF{\"a\":1}", text},
      {"utf-8 mark before markup", "\xEF\xBB\xBF<html>", text},
  };
  for (const Case& c : cases) run(c);
}

// The broken PNG differs only in its eighth byte, 0x0B for 0x0A, so the whole signature has to
// match. In RIFF files bytes 4-7 are a length, and the kind follows at byte 8.
TEST(SniffTest, Images) {
  const Case cases[] = {
      {"gif87a", "GIF87a\x01\0\x01\0"s, "image/gif"},
      {"gif89a", "GIF89a\x01\0\x01\0"s, "image/gif"},
      {"png", "\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR"s, "image/png"},
      {"png with a broken signature", "\x89PNG\r\n\x1A\x0B"s, binary},
      {"jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
      {"bmp", "BM\x36\0\0\0"s, "image/bmp"},
      {"webp", "RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
      {"icon", "\0\0\x01\0\x01\0"s, "image/x-icon"},
      {"cursor", "\0\0\x02\0\x01\0"s, "image/x-icon"},
  };
  for (const Case& c : cases) run(c);
}

// The ftyp header takes 8 bytes, so the "mp42" row is 16 bytes in all. The "isom" body is 24 bytes
// with "mp41" at bytes 20-23: a box size of 24 includes that brand, while 20 ends just before it.
// The size 18 row really is 18 bytes long, so only the multiple-of-4 rule can refuse it.
TEST(SniffTest, AudioAndVideo) {
  const Case cases[] = {
      {"ogg", "OggS\0\x02\0\0"s, "application/ogg"},
      {"ogg needs the version byte", "OggS\x01"s, binary},
      {"wave", "RIFF\x24\x08\0\0WAVEfmt "s, "audio/wave"},
      // clang-format off
      {"avi", "RIFF\xF0\x01\0\0" "AVI LIST"s, "video/avi"},
      {"riff of another kind", "RIFF\x24\0\0\0XXXX"s, binary},
      {"mp3 with tag", "ID3\x03\0\0\0\0\0\0"s, "audio/mpeg"},
      {"aiff", "FORM\0\0\x10\0" "AIFFCOMM"s, "audio/aiff"},
      // clang-format on
      {"midi", "MThd\0\0\0\x06\0\x01"s, "audio/midi"},
      {"mp4 major brand", ftyp_box(16, "mp42\0\0\0\0"s), "video/mp4"},
      {"mp4 compatible brand", ftyp_box(24, "isom\0\0\x02\0isommp41"s), "video/mp4"},
      {"mp4 brand outside the box", ftyp_box(20, "isom\0\0\x02\0isommp41"s), binary},
      {"mp4 box longer than the body", ftyp_box(64, "mp42\0\0\0\0"s), binary},
      {"mp4 box size not a multiple of 4", ftyp_box(18, "mp42\0\0\0\0\0\0"s), binary},
      {"webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01"s, "video/webm"},
  };
  for (const Case& c : cases) run(c);
}

TEST(SniffTest, FontsArchivesAndWasm) {
  const Case cases[] = {
      {"woff", "wOFF\0\x01\0\0"s, "font/woff"},
      {"woff2", "wOF2\0\x01\0\0"s, "font/woff2"},
      {"opentype", "OTTO\0\x0B"s, "font/otf"},
      {"truetype", "\0\x01\0\0\0\x0B"s, "font/ttf"},
      {"font collection", "ttcf\0\x01\0\0"s, "font/collection"},
      {"embedded opentype", std::string(34, '\0') + "LP" + "\x01\x02"s,
       "application/vnd.ms-fontobject"},
      // Only bytes 34-35 count, so text can carry the magic as well.
      {"text with the embedded opentype magic", std::string(34, 'x') + "LP",
       "application/vnd.ms-fontobject"},
      {"gzip", "\x1F\x8B\x08\0\0\0\0\0"s, "application/x-gzip"},
      {"gzip with another method", "\x1F\x8B\x07\0"s, binary},
      {"zip", "PK\x03\x04\x14\0"s, "application/zip"},
      {"rar 4", "Rar!\x1A\x07\0\xCF"s, "application/x-rar-compressed"},
      {"rar 5", "Rar!\x1A\x07\x01\0"s, "application/x-rar-compressed"},
      {"wasm", "\0asm\x01\0\0\0"s, "application/wasm"},
  };
  for (const Case& c : cases) run(c);
}

// Only the first 512 bytes count, for white space skipping and for the binary test.
TEST(SniffTest, WindowOf512Bytes) {
  // 506 blanks and the 6 bytes of the tag make 512, so > sits at index 511, the last one looked
  // at. One more blank moves it to index 512 and the tag no longer counts. The 0x01 byte is placed
  // at the same two indexes.
  const Case cases[] = {
      {"tag ends on the last byte of the window", std::string(506, ' ') + "<html>", html},
      {"terminator falls outside the window", std::string(507, ' ') + "<html>", text},
      {"white space fills the window", std::string(512, ' ') + "<html>", text},
      {"binary byte as the last byte of the window", std::string(511, 'a') + "\x01", binary},
      {"binary byte just past the window", std::string(512, 'a') + "\x01", text},
  };
  for (const Case& c : cases) run(c);
}

}  // namespace
}  // namespace tally::http

/*
 * Checks parse_request_head, which turns the first bytes of a connection into a Request or a
 * refusal, and percent_decode_path. The table from cases() is run three ways: whole, cut at each
 * prefix, and fed in pieces with a HeadProgress that carries over between calls; the three must
 * agree. The later tests cover the size limit, the work and memory spent on a head that arrives
 * slowly, and how target and fields land in the Request. In the resumed form each call gets the
 * buffer from its first byte, and one HeadProgress serves one head.
 */
#include "http/parser.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "support/process_counts.hpp"

namespace tally::http {
namespace {

using namespace std::string_literals;

// One row of the table: the bytes and the verdict expected for them. The error members are
// compared only for a refusal and the body members only for a complete head, so a row may leave
// the other set at its defaults.
struct Case {
  const char* name;
  std::string bytes;
  ParseStatus status;
  int error_status = 0;  // for error
  std::string reason;    // for error
  BodyKind body = BodyKind::none;
  std::uint64_t length = 0;
  std::size_t consumed = 0;  // for complete; 0 means all of bytes
};

Case ok(const char* name, std::string bytes, BodyKind body = BodyKind::none,
        std::uint64_t length = 0, std::size_t consumed = 0) {
  return Case{name, std::move(bytes), ParseStatus::complete, 0, "", body, length, consumed};
}

// An empty reason is compared too, so a row that leaves it out requires the parser to give none.
Case bad(const char* name, std::string bytes, int status = 400, std::string reason = "") {
  return Case{name, std::move(bytes), ParseStatus::error, status, std::move(reason)};
}

// A request with the given request line and field lines, ended by an empty line.
std::string req(std::string line, std::string fields = "Host: a\r\n") {
  // fields must bring the CRLF of each of its lines. The default has Host because HTTP/1.1 is
  // refused without it; pass "" for a head with no fields.
  return line + "\r\n" + fields + "\r\n";
}

const std::string get11 = "GET / HTTP/1.1";
const std::string post11 = "POST /x HTTP/1.1";

// Refusals are grouped by status: 400 for malformed bytes, conflicting framing and Host, 501 for a
// transfer coding other than a single chunked, 505 for a well-formed version that is not served.
// consumed counts the head alone: the row with Content-Length 3 stops before "abc", and the
// preface row stops after 14 bytes of line and two CRLF, 18 in all.
std::vector<Case> cases() {
  // 9223372036854775807 is the largest signed 64-bit value and is accepted; one more is refused
  // although it fits in 64 unsigned bits. The NUL row needs the s suffix, as a plain literal would
  // end at the NUL when made into a string. The DEL row splits its literal because "b" is a hex
  // digit and would be read as part of "\x7f".
  return {
      // Accepted.
      ok("simple get", req(get11)),
      ok("transfer coding in mixed case", req(post11, "Host: a\r\nTransfer-Encoding: Chunked\r\n"),
         BodyKind::chunked),
      ok("leading zeros in length", req(post11, "Host: a\r\nContent-Length: 010\r\n"),
         BodyKind::length, 10),
      ok("zero length", req(post11, "Host: a\r\nContent-Length: 0\r\n"), BodyKind::length, 0),
      ok("largest length", req(post11, "Host: a\r\nContent-Length: 9223372036854775807\r\n"),
         BodyKind::length, 9223372036854775807ULL),
      ok("equal lengths in two fields",
         req(post11, "Host: a\r\nContent-Length: 7\r\nContent-Length: 7\r\n"), BodyKind::length, 7),
      ok("equal lengths in a list", req(post11, "Host: a\r\nContent-Length: 7 ,7\r\n"),
         BodyKind::length, 7),
      ok("empty lines before the request line", "\r\n\n\r\n" + req(get11)),
      ok("bare LF line ends", "GET / HTTP/1.1\nHost: a\nX-A: b\n\n"),
      ok("pipelined: stops at the first head", req(get11) + req("GET /2 HTTP/1.1"), BodyKind::none,
         0, req(get11).size()),
      ok("pipelined after a body", req(post11, "Host: a\r\nContent-Length: 3\r\n") + "abcGET",
         BodyKind::length, 3, req(post11, "Host: a\r\nContent-Length: 3\r\n").size()),
      ok("HTTP/1.0 without Host", req("GET / HTTP/1.0", "")),
      ok("HTTP/1.0 with length", req("POST / HTTP/1.0", "Content-Length: 2\r\n"), BodyKind::length,
         2),
      ok("other minor of 1", req("GET / HTTP/1.7")),
      ok("HTTP/2 preface line", "PRI * HTTP/2.0\r\n\r\n"),
      ok("preface followed by its second part", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", BodyKind::none,
         0, 18),
      ok("asterisk form", req("OPTIONS * HTTP/1.1")),
      ok("authority form for CONNECT", req("CONNECT example.com:443 HTTP/1.1")),
      ok("absolute form", req("GET http://h:8/p?q HTTP/1.1")),
      ok("absolute form, https, no path", req("GET HTTPS://h HTTP/1.1")),
      ok("empty Host", req(get11, "Host:\r\n")),
      ok("IPv6 Host", req(get11, "Host: [::1]:8080\r\n")),
      ok("obs-text and inner blanks in a value",
         req(get11, "Host: a\r\nX-A: caf\xc3\xa9 \t x\r\n")),
      ok("empty value", req(get11, "Host: a\r\nX-Empty:\r\n")),
      ok("odd token characters in a name", req(get11, "Host: a\r\nx_a!#$%&'*+.^`|~: v\r\n")),

      // Framing refused.
      bad("length and transfer coding",
          req(post11, "Host: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n")),
      bad("transfer coding then length",
          req(post11, "Host: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n")),
      bad("two different lengths",
          req(post11, "Host: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n")),
      bad("different lengths in a list", req(post11, "Host: a\r\nContent-Length: 5, 6\r\n")),
      bad("empty length", req(post11, "Host: a\r\nContent-Length: \r\n")),
      bad("empty element in a length list", req(post11, "Host: a\r\nContent-Length: 5,\r\n")),
      bad("signed length +", req(post11, "Host: a\r\nContent-Length: +5\r\n")),
      bad("signed length -", req(post11, "Host: a\r\nContent-Length: -5\r\n")),
      bad("hex length", req(post11, "Host: a\r\nContent-Length: 0x5\r\n")),
      bad("spaced length", req(post11, "Host: a\r\nContent-Length: 1 0\r\n")),
      bad("length past int64", req(post11, "Host: a\r\nContent-Length: 9223372036854775808\r\n")),
      bad("length past uint64", req(post11, "Host: a\r\nContent-Length: 99999999999999999999\r\n")),
      bad("transfer coding on HTTP/1.0", req("POST / HTTP/1.0", "Transfer-Encoding: chunked\r\n")),
      bad("chunked then gzip", req(post11, "Host: a\r\nTransfer-Encoding: chunked, gzip\r\n"), 501),
      bad("chunked in two fields",
          req(post11, "Host: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"),
          501),
      bad("gzip", req(post11, "Host: a\r\nTransfer-Encoding: gzip\r\n"), 501),
      bad("empty transfer coding", req(post11, "Host: a\r\nTransfer-Encoding:\r\n"), 501),
      bad("chunked with a parameter", req(post11, "Host: a\r\nTransfer-Encoding: chunked;x=1\r\n"),
          501),

      // Field lines.
      bad("blank before colon", req(get11, "Host : a\r\n")),
      bad("tab before colon", req(get11, "Host: a\r\nX-A\t: b\r\n")),
      bad("obsolete line folding", req(get11, "Host: a\r\nX-A: b\r\n c\r\n")),
      bad("folding on the first field line", req(get11, " Host: a\r\n")),
      bad("bare CR inside a field line", "GET / HTTP/1.1\r\nHost: a\rX-A: b\r\n\r\n"),
      bad("bare CR as a field line", "GET / HTTP/1.1\r\nHost: a\r\n\r\r\n"),
      bad("bare CR in the request line", "GET /\r HTTP/1.1\r\nHost: a\r\n\r\n"),
      bad("NUL in a value", req(get11, "Host: a\r\nX-A: a\0b\r\n"s)),
      // clang-format off
      bad("DEL in a value", req(get11, "Host: a\r\nX-A: a\x7f" "b\r\n")),
      // clang-format on
      bad("bad token in a name", req(get11, "Host: a\r\nX(A): b\r\n")),
      bad("empty name", req(get11, "Host: a\r\n: b\r\n")),
      bad("no colon", req(get11, "Host: a\r\nNoColon\r\n")),

      // Request line.
      bad("bad token in the method", req("G@T / HTTP/1.1")),
      bad("empty method", req(" / HTTP/1.1")),
      bad("two blanks after the method", req("GET  / HTTP/1.1")),
      bad("blank inside the target", req("GET /a b HTTP/1.1")),
      bad("control byte in the target", req("GET /a\x01 HTTP/1.1")),
      bad("no version", req("GET /")),
      bad("two-digit minor", req("GET / HTTP/1.32")),
      bad("two-digit major", req("GET / HTTP/01.1")),
      bad("no minor", req("GET / HTTP/1")),
      bad("lower-case protocol", req("GET / http/1.1")),
      bad("trailing blank after the version", req("GET / HTTP/1.1 ")),
      bad("authority form outside CONNECT", req("GET example.com:80 HTTP/1.1")),
      bad("other scheme", req("GET ftp://h/x HTTP/1.1")),
      bad("userinfo in an absolute target", req("GET http://u@h/x HTTP/1.1")),
      bad("absolute target without host", req("GET http:///x HTTP/1.1")),
      bad("malformed escape", req("GET /get%zzTasks HTTP/1.1")),
      bad("truncated escape", req("GET /a%4 HTTP/1.1")),
      bad("HTTP/3.0", req("GET / HTTP/3.0"), 505, "unsupported protocol version"),
      bad("HTTP/0.9", req("GET / HTTP/0.9"), 505, "unsupported protocol version"),
      bad("HTTP/2.0 outside the preface", req("GET / HTTP/2.0"), 505,
          "unsupported protocol version"),

      // Host.
      bad("missing Host", req(get11, "X-A: b\r\n"), 400, "missing required Host header"),
      bad("missing Host on a later minor", req("GET / HTTP/1.3", ""), 400,
          "missing required Host header"),
      bad("absolute target still needs Host", req("GET http://h/ HTTP/1.1", ""), 400,
          "missing required Host header"),
      bad("two Host fields", req(get11, "Host: a\r\nHost: a\r\n"), 400, "too many Host headers"),
      bad("Host with a slash", req(get11, "Host: a/b\r\n"), 400, "malformed Host header"),
      bad("Host with userinfo", req(get11, "Host: u@a\r\n"), 400, "malformed Host header"),
      bad("Host with a blank", req(get11, "Host: a b\r\n"), 400, "malformed Host header"),
      bad("Host with a query", req(get11, "Host: a?b\r\n"), 400, "malformed Host header"),
  };
}

// ASSERT_EQ leaves only this function, so the caller goes on to its next step after a wrong
// status.
void expect_result(const Case& c, const HeadResult& r) {
  ASSERT_EQ(r.status, c.status);
  if (c.status == ParseStatus::error) {
    EXPECT_EQ(r.error.status, c.error_status);
    EXPECT_EQ(r.error.reason, c.reason);
    return;
  }
  EXPECT_EQ(r.consumed, c.consumed == 0 ? c.bytes.size() : c.consumed);
  EXPECT_EQ(r.body, c.body);
  if (c.body == BodyKind::length) {
    EXPECT_EQ(r.content_length, c.length);
  }
}

TEST(ParseRequestHead, Table) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // A new Request for each row, so no row can pass on what an earlier one left.
    Request request;
    expect_result(c, parse_request_head(c.bytes, request));
  }
}

// A server reads whatever the socket gives: every prefix must say "partial" until the
// bytes decide, and then the same as the whole buffer, so the outcome never depends on
// how the head was split across reads.
TEST(ParseRequestHead, EveryPrefixAgreesWithTheWhole) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Request request;
    // The number of bytes that settles the verdict at the latest. For a complete head that is
    // where the head ends: in the first pipelined row it has 27 bytes, so prefixes of 0 to 26 must
    // be partial, and those of 27 or more must be complete with consumed 27.
    const std::size_t decided = c.status == ParseStatus::complete
                                    ? (c.consumed == 0 ? c.bytes.size() : c.consumed)
                                    : c.bytes.size();
    // Starts with no bytes at all and includes the full length, where partial is no longer
    // accepted.
    for (std::size_t n = 0; n <= c.bytes.size(); ++n) {
      SCOPED_TRACE("prefix of " + std::to_string(n) + " bytes");
      const HeadResult r = parse_request_head(std::string_view(c.bytes).substr(0, n), request);
      if (n < decided && r.status == ParseStatus::partial) continue;
      // Only a refusal may be known early, and then it must be the same refusal.
      if (n < decided) {
        // Reaching this point with a row that should be complete means the parser finished or
        // refused it too soon.
        ASSERT_EQ(c.status, ParseStatus::error);
      }
      expect_result(c, r);
      if (n < decided) break;  // a read loop stops at the first refusal
    }
  }
}

// Builds a complete head of exactly size bytes by padding one value. The fixed parts take 36
// bytes, so size 100 gives 64 "p". size must be at least 36, as the subtraction is unsigned and
// would wrap.
std::string head_of_size(std::size_t size) {
  const std::string start = "GET / HTTP/1.1\r\nHost: a\r\nX-Pad: ";
  const std::string end = "\r\n\r\n";
  return start + std::string(size - start.size() - end.size(), 'p') + end;
}

TEST(ParseRequestHead, SizeLimit) {
  Request request;
  const std::string at_limit = head_of_size(max_head_bytes);
  HeadResult r = parse_request_head(at_limit, request);
  ASSERT_EQ(r.status, ParseStatus::complete);
  EXPECT_EQ(r.consumed, max_head_bytes);

  // Further bytes after a head at the limit belong to the next request.
  r = parse_request_head(at_limit + "GET", request);
  ASSERT_EQ(r.status, ParseStatus::complete);
  EXPECT_EQ(r.consumed, max_head_bytes);

  const std::string over = head_of_size(max_head_bytes + 1);
  r = parse_request_head(over, request);
  ASSERT_EQ(r.status, ParseStatus::error);
  EXPECT_EQ(r.error.status, 431);
  EXPECT_EQ(r.error.reason, "");

  // Not finished yet, but already past the limit: refused without waiting for the end.
  const std::string unfinished = over.substr(0, max_head_bytes + 1);
  r = parse_request_head(unfinished, request);
  ASSERT_EQ(r.status, ParseStatus::error);
  EXPECT_EQ(r.error.status, 431);
  // The same head without its last byte is exactly at the limit and still lacks the final LF, so
  // more bytes are awaited.
  EXPECT_EQ(parse_request_head(over.substr(0, max_head_bytes), request).status,
            ParseStatus::partial);

  // Skipped empty lines count towards the limit.
  r = parse_request_head("\r\n" + head_of_size(max_head_bytes - 2), request);
  ASSERT_EQ(r.status, ParseStatus::complete);
  EXPECT_EQ(r.consumed, max_head_bytes);
  // The head alone is within the limit, but with the two bytes of CRLF it comes to max_head_bytes
  // + 1. The call before it, one byte shorter, just fits.
  r = parse_request_head("\r\n" + head_of_size(max_head_bytes - 1), request);
  ASSERT_EQ(r.status, ParseStatus::error);
  EXPECT_EQ(r.error.status, 431);
}

// What a parse put into the Request, for comparing two parses of the same bytes.
std::vector<std::string> request_parts(const Request& r) {
  // The single members come first in a set order, then fields and codings, which vary in number.
  // The "coding " prefix keeps a coding from being taken for a field.
  std::vector<std::string> parts = {r.method,
                                    r.target,
                                    r.raw_path,
                                    r.path,
                                    r.query,
                                    r.scheme_host,
                                    r.host,
                                    std::to_string(r.major),
                                    std::to_string(r.minor),
                                    r.absolute_form ? "abs" : "rel"};
  for (const auto& f : r.headers.fields()) parts.push_back(f.name + ": " + f.value);
  for (const auto& c : r.transfer_codings) parts.push_back("coding " + c);
  return parts;
}

// The connection feeds one progress the growing buffer of each read: whatever the
// pieces, the first verdict that is not partial is the one-shot verdict, at the same
// point, and fills the Request in the same way.
TEST(ParseRequestHead, ResumedParseAgreesWithTheWhole) {
  // Pieces of one byte stop at each possible cut. Larger ones can run past the end of a head: with
  // 7, the 27-byte pipelined head is decided at 28 bytes fed, and consumed must still be 27.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}}) {
    for (const Case& c : cases()) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      Request whole_request;
      const HeadResult whole = parse_request_head(c.bytes, whole_request);
      Request request;
      HeadProgress progress;
      HeadResult r;
      std::size_t fed = 0;
      while (fed < c.bytes.size()) {
        fed = std::min(fed + piece, c.bytes.size());
        // The view starts at byte 0 on each call, and progress lets the parser go on from where it
        // stopped. Passing only the new piece would break that.
        r = parse_request_head(std::string_view(c.bytes).substr(0, fed), request, progress);
        if (r.status != ParseStatus::partial) break;
      }
      expect_result(c, r);
      if (c.status == ParseStatus::complete) {
        EXPECT_EQ(request_parts(request), request_parts(whole_request));
      }
      EXPECT_EQ(whole.status, r.status);
    }
  }
}

TEST(ParseRequestHead, ResumedParseKeepsTheSizeLimit) {
  // The CRLF in front makes this two bytes longer than the limit, while the head alone would just
  // fit.
  const std::string over = "\r\n" + head_of_size(max_head_bytes);
  Request request;
  HeadProgress progress;
  HeadResult r;
  // The loop is entered only because a new HeadResult has the status partial.
  for (std::size_t fed = 4096; r.status == ParseStatus::partial; fed += 4096) {
    // Once fed has passed the end, the parser has been given all the bytes. A verdict that is
    // still partial then ends the test instead of looping on.
    ASSERT_LE(fed, over.size() + 4096) << "never refused";
    r = parse_request_head(std::string_view(over).substr(0, std::min(fed, over.size())), request,
                           progress);
  }
  ASSERT_EQ(r.status, ParseStatus::error);
  EXPECT_EQ(r.error.status, 431);
}

// Leading empty lines used to be skipped again on every read, so a client that sent
// 600 KB of them and then trickled bytes kept a core busy. Fed in small pieces, each
// byte may be looked at only a few times.
TEST(ParseRequestHead, LeadingEmptyLinesAreNotRescannedOnEveryRead) {
  struct Shape {
    const char* name;
    std::string bytes;
  };
  const std::string tail = req(get11, "Host: a\r\nX-A: b\r\n");
  std::string crlf;
  for (int i = 0; i < 300 * 1024; ++i) crlf += "\r\n";
  // Each shape gives the parser another long stretch to cover: empty lines, one unfinished line,
  // or many finished ones. All are below the size limit, since each must end as complete.
  const Shape cases[] = {
      {"600 KB of CRLF first", crlf + tail},
      {"600 KB of bare LF first", std::string(600 * 1024, '\n') + tail},
      {"one 600 KB field value",
       req(get11, "Host: a\r\nX-Pad: " + std::string(600 * 1024, 'p') + "\r\n")},
      {"many short field lines",
       [] {
         std::string fields = "Host: a\r\n";
         for (int i = 0; i < 40000; ++i) fields += "X-N: " + std::to_string(i) + "\r\n";
         return req(get11, fields);
       }()},
  };
  for (const Shape& c : cases) {
    SCOPED_TRACE(c.name);
    Request request;
    HeadProgress progress;
    HeadResult r;
    for (std::size_t fed = 2; r.status == ParseStatus::partial; fed += 2) {
      ASSERT_LE(fed, c.bytes.size() + 2) << "never finished";
      const std::size_t n = std::min(fed, c.bytes.size());
      // progress.examined is judged as a total over all calls for this head. Looking at the whole
      // prefix on each call would add up to 2 + 4 + 6 + 8 + 10 + 12 = 42 at n = 12, above the 36
      // allowed.
      r = parse_request_head(std::string_view(c.bytes).substr(0, n), request, progress);
      // Linear at every step, so a rescan fails here at once rather than after hours.
      ASSERT_LE(progress.examined, 3 * n);
    }
    ASSERT_EQ(r.status, ParseStatus::complete);
    EXPECT_EQ(r.consumed, c.bytes.size());
    EXPECT_EQ(request.path, "/");
    EXPECT_EQ(request.host, "a");
  }
}

// A head that has not ended may wait as long as its client likes. It used to keep every
// field parsed so far, 64 bytes and more for each 4-byte "a:" line: 16 times its bytes.
// Now it holds nothing beyond its bytes until it is whole, whatever its shape.
TEST(ParseRequestHead, PartialHeadHoldsNothingButItsBytes) {
  // A valid start of a head without the closing empty line, so the verdict stays partial however
  // many of the fields below have arrived.
  std::string bytes = "GET /a%2Fb?q=1 HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n";
  constexpr std::size_t tiny_fields = 250000;
  // 250000 lines of 4 bytes are a million bytes, so anything kept per field would show clearly
  // against the 4096 allowed below.
  for (std::size_t i = 0; i < tiny_fields; ++i) bytes += "a:\r\n";
  Request request;
  HeadProgress progress;
  HeadResult r;
  // Taken after bytes, request and progress exist, so the test's own data is not counted.
  const std::size_t before = testing::heap_in_use();
  for (std::size_t fed = 0; fed < bytes.size() && r.status == ParseStatus::partial;) {
    fed = std::min(fed + 64 * 1024, bytes.size());
    r = parse_request_head(std::string_view(bytes).substr(0, fed), request, progress);
  }
  // Measured before the head is completed below, as the finished Request does hold its fields.
  const std::size_t held = testing::heap_in_use() - before;
  ASSERT_EQ(r.status, ParseStatus::partial);
  EXPECT_TRUE(request.headers.empty());

  // Appending may move the string, so the call below passes a new view of it and goes on with the
  // same progress.
  bytes += "\r\n";
  r = parse_request_head(bytes, request, progress);
  ASSERT_EQ(r.status, ParseStatus::complete);
  EXPECT_EQ(r.consumed, bytes.size());
  EXPECT_EQ(r.body, BodyKind::chunked);
  EXPECT_EQ(request.path, "/a/b");
  EXPECT_EQ(request.query, "q=1");
  EXPECT_EQ(request.host, "a");
  ASSERT_EQ(request.headers.fields().size(), tiny_fields + 2);
  EXPECT_EQ(request.headers.fields()[1].name, "Transfer-Encoding");
  EXPECT_EQ(request.headers.fields().back().name, "A");
  EXPECT_EQ(request.headers.fields().back().value, "");

  // A figure of 0 means that none is available. The skip comes after the parse checks, so those
  // run on such builds too.
  if (testing::heap_in_use() == 0) GTEST_SKIP() << "this build's allocator gives no heap figure";
  EXPECT_LT(held, 4096u) << "for a partial head of " << bytes.size() << " bytes";
}

TEST(ParseRequestHead, FillsTheRequest) {
  Request r;
  const std::string bytes =
      "\r\nPOST /get%54asks/a%2Fb?x=1&y=%41 HTTP/1.1\r\n"
      "host: example.com:8080\r\n"
      "content-type:  application/json \t\r\n"
      "x-forwarded-prefix: /p\r\n"
      "X-ODD_name: 1\r\n"
      "x-forwarded-prefix: /q\r\n"
      "transfer-encoding: CHUNKED\r\n"
      "\r\n";
  ASSERT_EQ(parse_request_head(bytes, r).status, ParseStatus::complete);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/get%54asks/a%2Fb?x=1&y=%41");
  // raw_path keeps the escapes, so it still tells the encoded slash from a separator. In path
  // "%54" has become "T" and "%2F" a plain "/". The query is left undecoded.
  EXPECT_EQ(r.raw_path, "/get%54asks/a%2Fb");
  EXPECT_EQ(r.path, "/getTasks/a/b");
  EXPECT_EQ(r.query, "x=1&y=%41");
  EXPECT_FALSE(r.absolute_form);
  EXPECT_EQ(r.scheme_host, "");
  EXPECT_EQ(r.major, 1);
  EXPECT_EQ(r.minor, 1);
  EXPECT_EQ(r.host, "example.com:8080");
  // The coding is lower-cased here, while the field value below keeps CHUNKED as it came.
  EXPECT_EQ(r.transfer_codings, std::vector<std::string>{"chunked"});
  // Order of arrival, duplicates included, with names made canonical and the blanks and tabs
  // around values removed.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Host", "example.com:8080"}, {"Content-Type", "application/json"},
      {"X-Forwarded-Prefix", "/p"}, {"X-Odd_name", "1"},
      {"X-Forwarded-Prefix", "/q"}, {"Transfer-Encoding", "CHUNKED"},
  };
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& f : r.headers.fields()) got.emplace_back(f.name, f.value);
  EXPECT_EQ(got, want);
}

TEST(ParseRequestHead, TargetForms) {
  struct Form {
    std::string line;
    std::string raw_path, path, query, scheme_host, host;
    bool absolute;
  };
  // The query starts at the first "?", so "/a?b?c" gives path "/a" and query "b?c". An absolute
  // target overrides the Host field: host is "h:81", not "fromfield", and a missing path becomes
  // "/". CONNECT leaves both paths and the query empty. The case of a host name is kept as sent.
  const std::vector<Form> forms = {
      {"GET /a?b?c HTTP/1.1", "/a", "/a", "b?c", "", "fromfield", false},
      {"GET /a? HTTP/1.1", "/a", "/a", "", "", "fromfield", false},
      {"GET http://h:81/x/y?q=1 HTTP/1.1", "/x/y", "/x/y", "q=1", "http://h:81", "h:81", true},
      {"GET https://H.example HTTP/1.1", "/", "/", "", "https://H.example", "H.example", true},
      {"GET http://h?q HTTP/1.1", "/", "/", "q", "http://h", "h", true},
      {"OPTIONS * HTTP/1.1", "*", "*", "", "", "fromfield", false},
      {"CONNECT h:443 HTTP/1.1", "", "", "", "", "fromfield", false},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.line);
    Request r;
    ASSERT_EQ(parse_request_head(req(f.line, "Host: fromfield\r\n"), r).status,
              ParseStatus::complete);
    // The target lies between the first and the last blank: in "GET /a? HTTP/1.1" those are at 3
    // and 7, which leaves 3 characters, "/a?".
    EXPECT_EQ(r.target,
              f.line.substr(f.line.find(' ') + 1, f.line.rfind(' ') - f.line.find(' ') - 1));
    EXPECT_EQ(r.raw_path, f.raw_path);
    EXPECT_EQ(r.path, f.path);
    EXPECT_EQ(r.query, f.query);
    EXPECT_EQ(r.scheme_host, f.scheme_host);
    EXPECT_EQ(r.host, f.host);
    EXPECT_EQ(r.absolute_form, f.absolute);
  }
}

TEST(ParseRequestHead, PrefaceAndVersions) {
  Request r;
  ASSERT_EQ(parse_request_head("PRI * HTTP/2.0\r\n\r\n", r).status, ParseStatus::complete);
  EXPECT_EQ(r.method, "PRI");
  EXPECT_EQ(r.path, "*");
  EXPECT_EQ(r.major, 2);
  EXPECT_EQ(r.minor, 0);
  EXPECT_EQ(r.host, "");

  ASSERT_EQ(parse_request_head(req("GET / HTTP/1.0", ""), r).status, ParseStatus::complete);
  EXPECT_EQ(r.minor, 0);
  ASSERT_EQ(parse_request_head(req("GET / HTTP/1.4"), r).status, ParseStatus::complete);
  EXPECT_EQ(r.major, 1);
  EXPECT_EQ(r.minor, 4);
}

// A connection reuses one Request: nothing of the previous request may leak into the next.
TEST(ParseRequestHead, ReusedRequestKeepsNothingOfTheLastOne) {
  Request r;
  // Sets the members that the second request leaves unset: query, absolute form, scheme_host,
  // codings and further fields. A member that is not reset would show its old value below.
  ASSERT_EQ(parse_request_head(req("POST http://h/a?q HTTP/1.1",
                                   "Host: a\r\nX-A: 1\r\nTransfer-Encoding: chunked\r\n"),
                               r)
                .status,
            ParseStatus::complete);
  ASSERT_EQ(parse_request_head(req("GET /b HTTP/1.1", "Host: b\r\n"), r).status,
            ParseStatus::complete);
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/b");
  EXPECT_EQ(r.query, "");
  EXPECT_FALSE(r.absolute_form);
  EXPECT_EQ(r.scheme_host, "");
  EXPECT_EQ(r.host, "b");
  EXPECT_TRUE(r.transfer_codings.empty());
  ASSERT_EQ(r.headers.fields().size(), 1u);
  EXPECT_EQ(r.headers.fields()[0].name, "Host");
}

TEST(PercentDecodePath, Cases) {
  struct Decode {
    std::string raw;
    bool ok;
    std::string decoded;
  };
  // "+" stays a plus sign, since only "%XX" is decoded in a path. "%00" is accepted and gives a
  // NUL byte, which the s suffix keeps in the expected string. The failing rows have a digit that
  // is not hex, or too few digits.
  const std::vector<Decode> decodes = {
      {"/get%54asks", true, "/getTasks"},
      {"/a%2fb%2F", true, "/a/b/"},
      {"/%c3%A9", true, "/\xc3\xa9"},
      {"/a+b", true, "/a+b"},
      {"/%00", true, "/\0"s},
      {"", true, ""},
      {"/%zz", false, ""},
      {"/%4", false, ""},
      {"/%", false, ""},
      {"/%g1", false, ""},
      {"/%1g", false, ""},
  };
  for (const Decode& d : decodes) {
    SCOPED_TRACE(d.raw);
    // Old content shows that a success replaces out instead of appending to it, for the empty
    // input as well. After a failure out is not compared.
    std::string out = "stale";
    ASSERT_EQ(percent_decode_path(d.raw, out), d.ok);
    if (d.ok) {
      EXPECT_EQ(out, d.decoded);
    }
  }
}

}  // namespace
}  // namespace tally::http

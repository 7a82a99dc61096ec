// The request-head parser on arbitrary bytes. Besides surviving them, it must give the
// same verdict however the bytes arrive: the connection loop calls it again with a longer
// buffer after every partial read, reusing one Request, so a buffer that grows in small
// pieces must reach its first complete or error with exactly what the whole gives, and
// with work linear in the bytes received (a rescan per read is a finding). A head
// padded past the size limit while still partial must be refused as too large.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "http/headers.hpp"
#include "http/parser.hpp"
#include "http/request.hpp"

namespace {

using tally::fuzz::quoted;
using tally::http::BodyKind;
using tally::http::HeadResult;
using tally::http::ParseStatus;
using tally::http::Request;

// Heads beyond this are only parsed whole.
constexpr std::size_t max_split_check = 4096;

int status_code(ParseStatus s) { return static_cast<int>(s); }

// Fills every field the parser promises to assign, so a field it forgets to reset shows
// up as a difference from a parse into a fresh Request.
void make_stale(Request& r) {
  r.method = "STALE";
  r.target = "/stale?x";
  r.raw_path = "/st%61le";
  r.path = "/stale";
  r.query = "x";
  r.absolute_form = true;
  r.scheme_host = "http://stale";
  r.major = 7;
  r.minor = 7;
  r.headers.clear();
  r.headers.add("X-Stale", "1");
  r.host = "stale";
  r.transfer_codings = {"gzip", "chunked"};
}

bool same_headers(const tally::http::Headers& a, const tally::http::Headers& b) {
  if (a.fields().size() != b.fields().size()) return false;
  for (std::size_t i = 0; i < a.fields().size(); ++i) {
    if (a.fields()[i].name != b.fields()[i].name) return false;
    if (a.fields()[i].value != b.fields()[i].value) return false;
  }
  return true;
}

void check_same_request(const Request& got, const Request& want) {
  FUZZ_CHECK(got.method == want.method, "{} vs {}", quoted(got.method), quoted(want.method));
  FUZZ_CHECK(got.target == want.target, "{} vs {}", quoted(got.target), quoted(want.target));
  FUZZ_CHECK(got.raw_path == want.raw_path, "{} vs {}", quoted(got.raw_path),
             quoted(want.raw_path));
  FUZZ_CHECK(got.path == want.path, "{} vs {}", quoted(got.path), quoted(want.path));
  FUZZ_CHECK(got.query == want.query, "{} vs {}", quoted(got.query), quoted(want.query));
  FUZZ_CHECK(got.absolute_form == want.absolute_form, "");
  FUZZ_CHECK(got.scheme_host == want.scheme_host, "{} vs {}", quoted(got.scheme_host),
             quoted(want.scheme_host));
  FUZZ_CHECK(got.major == want.major && got.minor == want.minor, "");
  FUZZ_CHECK(same_headers(got.headers, want.headers), "");
  FUZZ_CHECK(got.host == want.host, "{} vs {}", quoted(got.host), quoted(want.host));
  FUZZ_CHECK(got.transfer_codings == want.transfer_codings, "");
}

void check_same_result(const HeadResult& got, const HeadResult& want) {
  FUZZ_CHECK(got.status == want.status, "{} vs {}", status_code(got.status),
             status_code(want.status));
  if (got.status == ParseStatus::error) {
    FUZZ_CHECK(got.error.status == want.error.status, "{} vs {}", got.error.status,
               want.error.status);
    FUZZ_CHECK(got.error.reason == want.error.reason, "{} vs {}", quoted(got.error.reason),
               quoted(want.error.reason));
  }
  if (got.status == ParseStatus::complete) {
    FUZZ_CHECK(got.consumed == want.consumed, "{} vs {}", got.consumed, want.consumed);
    FUZZ_CHECK(got.body == want.body, "");
    FUZZ_CHECK(got.content_length == want.content_length, "{} vs {}", got.content_length,
               want.content_length);
  }
}

// What holds of any single verdict, whatever the bytes.
void check_verdict(std::string_view bytes, const HeadResult& r, const Request& req) {
  if (r.status == ParseStatus::partial) {
    FUZZ_CHECK(bytes.size() <= tally::http::max_head_bytes, "partial past the head limit");
    return;
  }
  if (r.status == ParseStatus::error) {
    const int s = r.error.status;
    FUZZ_CHECK(s == 400 || s == 431 || s == 501 || s == 505, "error status {}", s);
    return;
  }
  FUZZ_CHECK(r.consumed > 0 && r.consumed <= bytes.size(), "consumed {} of {}", r.consumed,
             bytes.size());
  FUZZ_CHECK(bytes[r.consumed - 1] == '\n', "head does not end at a line feed");
  FUZZ_CHECK(!req.method.empty(), "empty method");
  for (const char c : req.method) {
    FUZZ_CHECK(tally::http::is_tchar(static_cast<unsigned char>(c)), "method {}",
               quoted(req.method));
  }
  FUZZ_CHECK(req.major == 1 || (req.method == "PRI" && req.major == 2), "version {}.{}", req.major,
             req.minor);
  std::string decoded;
  FUZZ_CHECK(tally::http::percent_decode_path(req.raw_path, decoded) && decoded == req.path,
             "path {} does not decode raw path {}", quoted(req.path), quoted(req.raw_path));
  for (const auto& f : req.headers.fields()) {
    FUZZ_CHECK(tally::http::canonical_header_name(f.name) == f.name, "header name {}",
               quoted(f.name));
  }
  const bool chunked = req.transfer_codings.size() == 1 && req.transfer_codings[0] == "chunked";
  FUZZ_CHECK((r.body == BodyKind::chunked) == chunked, "body kind vs transfer codings");
  FUZZ_CHECK(r.body == BodyKind::chunked || req.transfer_codings.empty(),
             "codings without a chunked body");
  FUZZ_CHECK(r.body == BodyKind::length || r.content_length == 0, "stray content length {}",
             r.content_length);
}

// Grows the buffer as a slow client sends it, in pieces the input picks, into one reused
// Request and one HeadProgress. The first verdict that is not partial must match the
// whole, a complete one must come with the read that holds its end, the Request must be
// untouched before then, and the parser's work up to then must stay linear in the bytes
// received.
void check_trickled(std::string_view bytes, const HeadResult& whole, const Request& whole_req) {
  Request reused;
  make_stale(reused);
  Request stale;
  make_stale(stale);
  tally::http::HeadProgress progress;
  tally::fuzz::Dice dice(bytes);
  std::size_t before = 0;  // the bytes of the reads before this one
  for (const std::size_t n : tally::fuzz::trickle_ends(dice, bytes.size())) {
    const HeadResult r = tally::http::parse_request_head(bytes.substr(0, n), reused, progress);
    const std::uint64_t work = progress.examined;
    FUZZ_CHECK(work <= tally::fuzz::linear_work_bound(n),
               "{} bytes examined for a head of {} bytes so far", work, n);
    if (r.status == ParseStatus::partial && n < bytes.size()) {
      // The server drops the Request of a head still arriving: nothing may be in it yet.
      check_same_request(reused, stale);
      before = n;
      continue;
    }
    check_same_result(r, whole);
    if (r.status == ParseStatus::complete) {
      // The head had not ended before this read, so it ends within it.
      FUZZ_CHECK(r.consumed > before && r.consumed <= n,
                 "complete at {} bytes after {}, consumed {}", n, before, r.consumed);
      check_same_request(reused, whole_req);
    }
    return;
  }
}

// A head still partial is too large once the bytes pass the limit, whatever they are:
// pad with bytes that end no line and expect 431. The buffer is kept between runs so
// that a megabyte is not allocated each time.
void check_too_large(std::string_view bytes) {
  static std::string padded;
  padded.assign(bytes);
  padded.resize(tally::http::max_head_bytes + 1, 'a');
  Request req;
  const HeadResult r = tally::http::parse_request_head(padded, req);
  FUZZ_CHECK(r.status == ParseStatus::error && r.error.status == 431,
             "a partial head padded past the limit gives {} / {}", status_code(r.status),
             r.error.status);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Request whole_req;
  const HeadResult whole = tally::http::parse_request_head(bytes, whole_req);
  check_verdict(bytes, whole, whole_req);
  if (size <= max_split_check) check_trickled(bytes, whole, whole_req);
  // One partial input in sixteen: the padded parse reads a megabyte.
  if (whole.status == ParseStatus::partial && tally::fuzz::Dice(bytes).below(16) == 0) {
    check_too_large(bytes);
  }
  return 0;
}

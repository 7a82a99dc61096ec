#pragma once
// The request-head parser: one request line plus header fields, with the framing rules a
// proxy in front of us must agree with (ambiguous framing is refused, never guessed).
// Pure code: no sockets; what it keeps between the calls for one head is in HeadProgress.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/request.hpp"

namespace tally::http {

// The largest head we accept, counted from the first byte (skipped empty lines included)
// through the final empty line.
inline constexpr std::size_t max_head_bytes = 1048576 + 4096;  // 1 MiB plus slack

// Byte classes of the field grammar, shared by the head parser, the chunked decoder's
// trailers and header-name canonicalisation.
namespace charclass {
inline constexpr std::array<bool, 256> tchar_table = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
  return t;
}();
// field-vchar (VCHAR and obs-text), SP and HTAB: RFC 9110 §5.5.
inline constexpr std::array<bool, 256> field_value_table = [] {
  std::array<bool, 256> t{};
  for (int c = 0x21; c <= 0x7e; ++c) t[c] = true;
  for (int c = 0x80; c <= 0xff; ++c) t[c] = true;
  t[' '] = true;
  t['\t'] = true;
  return t;
}();
}  // namespace charclass

// True for the token characters of RFC 9110 §5.6.2.
constexpr bool is_tchar(unsigned char c) { return charclass::tchar_table[c]; }
// True for a byte allowed in a field value.
constexpr bool is_field_value_char(unsigned char c) { return charclass::field_value_table[c]; }
constexpr bool is_blank(char c) { return c == ' ' || c == '\t'; }

enum class ParseStatus { complete, partial, error };

struct ParseError {
  int status = 400;    // 400, 431 (head too large), 501 (transfer coding), 505 (version)
  std::string reason;  // e.g. "missing required Host header"; empty when none
};

enum class BodyKind { none, length, chunked };

struct HeadResult {
  ParseStatus status = ParseStatus::partial;
  std::size_t consumed = 0;  // on complete: bytes of the head incl. the final CRLF CRLF
                             // (and any empty lines skipped before the request line)
  ParseError error;          // on error
  BodyKind body = BodyKind::none;
  std::uint64_t content_length = 0;  // for BodyKind::length
};

// A stretch of the head's bytes, by offset from the head's first byte: offsets stay
// right when the buffer holding the head moves.
struct HeadSpan {
  std::size_t at = 0;
  std::size_t size = 0;
  std::string_view in(std::string_view head) const { return head.substr(at, size); }
};

// Where the parse of a head that has not fully arrived stopped, so that the next call
// goes on from there instead of starting over: every byte of a head is looked at a
// bounded number of times however it is split across reads. Each line is checked as it
// arrives, but nothing of it is copied: the Request is filled from the bytes only once
// the head is whole, so that a head still arriving costs its bytes and this, whatever
// their shape. Owned by the caller, one per head; start each head with a fresh one.
struct HeadProgress {
  std::size_t line_start = 0;  // where the first line not yet parsed starts
  std::size_t searched = 0;    // no line feed lies in [line_start, searched)
  bool past_request_line = false;
  HeadSpan request_line;      // without its line end
  std::size_t fields_at = 0;  // where the first field line starts
  std::size_t field_lines = 0;
  // What the field lines checked so far said about framing and the host: the values of
  // the first Host and the first Transfer-Encoding field.
  int host_fields = 0;
  HeadSpan host_value;
  int te_fields = 0;
  HeadSpan te_value;
  bool has_length = false;
  std::uint64_t length = 0;
  // The bytes looked at over all calls for this head: each byte searched for a line end
  // counts once, each finished line once more for its checks, and the lines once more
  // when the finished head is copied into the Request. It is how the tests and the fuzz
  // target see that a head arriving a byte at a time costs work linear in its bytes.
  std::uint64_t examined = 0;
};

// Parses one request head at the start of bytes (which may hold more: pipelining).
// On complete fills out (method, target, raw_path, path, query, absolute_form,
// scheme_host, major, minor, headers, host, transfer_codings; peer, local and body are
// left alone); out is unspecified after an error, and untouched while the head is
// partial, so a caller may drop its memory between calls. Partial means the head is not
// finished yet: the caller reads more and calls again with the longer buffer and the
// same progress (bytes must begin with the bytes of the earlier call). A head longer
// than max_head_bytes (complete or not) is error 431. Strings in out are assigned, so a
// reused Request keeps its capacity. After complete or error, progress is spent.
HeadResult parse_request_head(std::string_view bytes, Request& out, HeadProgress& progress);
// The same for a buffer parsed in one call, with a progress of its own.
HeadResult parse_request_head(std::string_view bytes, Request& out);

// The verdict on a head that passed max_head_bytes: error 431 with no reason. The server
// gives the same to a head it refuses to keep buffering, so the client cannot tell the two
// apart.
HeadResult head_too_large();

// Writes the percent-decoding of a path into out (replacing its content). Returns false
// when an escape is malformed ("%" not followed by two hex digits); out is then
// unspecified.
bool percent_decode_path(std::string_view raw, std::string& out);

}  // namespace tally::http

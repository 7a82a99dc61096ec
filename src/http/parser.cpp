#include "http/parser.hpp"

#include "base/ascii.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

namespace tally::http {
namespace {

constexpr std::uint64_t max_content_length =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Bytes of a host[:port] as RFC 3986 allows them (reg-name, IP literal, port), plus
// obs-text for internationalised names sent raw. Everything else (blanks, controls, "/",
// "?", "#", "@", quotes, angle brackets) marks a Host we refuse to route on.
constexpr std::array<bool, 256> host_table = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (unsigned char c : std::string_view("-._~!$&'()*+,;=%:[]")) t[c] = true;
  for (int c = 0x80; c <= 0xff; ++c) t[c] = true;
  return t;
}();

// A request target holds no blank and no control byte.
constexpr std::array<bool, 256> target_table = [] {
  std::array<bool, 256> t{};
  for (int c = 0x21; c <= 0xff; ++c) t[c] = true;
  t[0x7f] = false;
  return t;
}();

bool all_in(std::string_view s, const std::array<bool, 256>& table) {
  for (char c : s) {
    if (!table[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

// True when none of the 8 bytes in w is below `below` or is DEL; below must be at most
// 0x80. Lets the common case of plain text skip the per-byte table.
constexpr bool plain_word(std::uint64_t w, std::uint8_t below) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  const std::uint64_t has_less = (w - ones * below) & ~w & highs;
  const std::uint64_t del = w ^ (ones * 0x7f);
  const std::uint64_t has_del = (del - ones) & ~del & highs;
  return (has_less | has_del) == 0;
}

// all_in for a table that takes every byte from `below` up except DEL (and maybe a few
// more below it): words of such bytes pass at once, the rest byte by byte.
bool all_in_fast(std::string_view s, const std::array<bool, 256>& table, std::uint8_t below) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (!plain_word(w, below) && !all_in(s.substr(i, 8), table)) return false;
  }
  return all_in(s.substr(i), table);
}

bool is_field_value(std::string_view s) {
  return all_in_fast(s, charclass::field_value_table, 0x20);
}
bool is_target(std::string_view s) { return all_in_fast(s, target_table, 0x21); }

// What a line check refuses the head with: empty when the line is good.
using LineRefusal = std::optional<ParseError>;

ParseError refusal(int status, std::string_view reason = {}) {
  return ParseError{status, std::string(reason)};
}

HeadResult fail(ParseError error) {
  HeadResult r;
  r.status = ParseStatus::error;
  r.error = std::move(error);
  return r;
}

HeadResult fail(int status, std::string_view reason = {}) { return fail(refusal(status, reason)); }

// One line of the head: its text without the line end, and where the next line starts.
struct Line {
  std::string_view text;
  std::size_t next = 0;
};

// Finds the line starting at progress.line_start, searching for its LF only where no
// earlier call has searched. False while the LF has not arrived. A CR right before the
// LF belongs to the line end; any other CR stays in the text, where the byte checks of
// each line kind refuse it (a bare CR is never a line end: RFC 9112 §2.2).
bool next_line(std::string_view head, HeadProgress& progress, Line& line) {
  const std::size_t pos = progress.line_start;
  const std::size_t from = std::max(pos, progress.searched);
  // An empty view may have no data pointer at all, which memchr must not be given.
  const void* lf =
      from < head.size() ? std::memchr(head.data() + from, '\n', head.size() - from) : nullptr;
  if (lf == nullptr) {
    progress.examined += head.size() - from;
    progress.searched = head.size();
    return false;
  }
  const std::size_t lf_at = static_cast<std::size_t>(static_cast<const char*>(lf) - head.data());
  std::size_t end = lf_at;
  if (end > pos && head[end - 1] == '\r') --end;
  line.text = head.substr(pos, end - pos);
  line.next = lf_at + 1;
  progress.examined += (line.next - from) + line.text.size();
  progress.line_start = line.next;
  return true;
}

// Parses a Content-Length value: a list of 1*DIGIT elements that must all agree
// (RFC 9110 §8.6). False when an element is empty, not decimal or beyond int64.
bool parse_content_length(std::string_view value, std::uint64_t& out) {
  bool first = true;
  while (true) {
    const std::size_t comma = value.find(',');
    const std::string_view element = trim_blanks(value.substr(0, comma));
    if (element.empty()) return false;
    std::uint64_t n = 0;
    for (char c : element) {
      if (c < '0' || c > '9') return false;
      const auto digit = static_cast<std::uint64_t>(c - '0');
      if (n > (max_content_length - digit) / 10) return false;
      n = n * 10 + digit;
    }
    if (!first && n != out) return false;
    out = n;
    first = false;
    if (comma == std::string_view::npos) return true;
    value.remove_prefix(comma + 1);
  }
}

// True when every "%" in raw starts an escape of two hex digits, as
// percent_decode_path needs.
bool escapes_well_formed(std::string_view raw) {
  for (std::size_t pct = raw.find('%'); pct != std::string_view::npos;
       pct = raw.find('%', pct + 3)) {
    if (raw.size() - pct < 3 || hex_value(static_cast<unsigned char>(raw[pct + 1])) < 0 ||
        hex_value(static_cast<unsigned char>(raw[pct + 2])) < 0) {
      return false;
    }
  }
  return true;
}

// The parts of a request target, as views into the head: checked when the request line
// arrives, copied into the Request when the head is whole.
struct Target {
  std::string_view target;
  std::string_view scheme_host;  // for an absolute target: "http://host"
  std::string_view host;         // for an absolute target: its authority
  std::string_view raw_path;     // "/" for an absolute target with an empty path
  std::string_view query;
  bool absolute_form = false;
};

// Splits the target into its parts. False when the target fits none of the forms we
// take for this method (RFC 9112 §3.2).
bool split_target(std::string_view method, std::string_view target, Target& out) {
  if (target.empty() || !is_target(target)) return false;
  out = Target{};
  out.target = target;
  if (target == "*") {
    out.raw_path = target;
    return true;
  }
  std::string_view rest = target;
  if (target.front() != '/') {
    std::size_t authority_at = 0;
    if (starts_with_ignoring_case(target, "http://")) {
      authority_at = 7;
    } else if (starts_with_ignoring_case(target, "https://")) {
      authority_at = 8;
    } else if (method == "CONNECT") {
      // authority-form: host and port only, nothing to route on.
      return all_in(target, host_table);
    } else {
      return false;
    }
    const std::size_t path_at = target.find_first_of("/?", authority_at);
    const std::string_view authority =
        target.substr(authority_at, path_at == std::string_view::npos ? std::string_view::npos
                                                                      : path_at - authority_at);
    // An http URI needs a host, and userinfo in a request target is refused
    // (RFC 9110 §4.2.1, §4.2.4); all_in rejects "@".
    if (authority.empty() || !all_in(authority, host_table)) return false;
    out.absolute_form = true;
    out.scheme_host = target.substr(0, authority_at + authority.size());
    out.host = authority;
    rest = target.substr(authority_at + authority.size());
  }

  const std::size_t q = rest.find('?');
  out.raw_path = rest.substr(0, q);
  if (q != std::string_view::npos) out.query = rest.substr(q + 1);
  // An absolute URL with an empty path means the root (RFC 9112 §3.2.1).
  if (out.raw_path.empty()) out.raw_path = "/";
  return escapes_well_formed(out.raw_path);
}

struct RequestLine {
  std::string_view method;
  Target target;
  int major = 1;
  int minor = 1;
};

// method SP request-target SP HTTP-version (RFC 9112 §3).
LineRefusal parse_request_line(std::string_view line, RequestLine& out) {
  const std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) return refusal(400);
  const std::string_view method = line.substr(0, sp1);
  if (!all_in(method, charclass::tchar_table)) return refusal(400);
  const std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return refusal(400);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);

  // Exactly one digit each side of the dot: "HTTP/1.32" or "HTTP/01.1" are malformed.
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' ||
      version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9') {
    return refusal(400);
  }
  out.major = version[5] - '0';
  out.minor = version[7] - '0';
  // The HTTP/2 connection preface's first line is left to the router, which has no
  // route for it; every other major version is refused outright.
  const bool preface = method == "PRI" && target == "*" && out.major == 2 && out.minor == 0;
  if (out.major != 1 && !preface) return refusal(505, "unsupported protocol version");

  if (!split_target(method, target, out.target)) return refusal(400);
  out.method = method;
  return std::nullopt;
}

void assign_request_line(const RequestLine& line, Request& out) {
  out.method.assign(line.method);
  out.target.assign(line.target.target);
  out.raw_path.assign(line.target.raw_path);
  // Cannot fail: the escapes were checked when the line arrived.
  (void)percent_decode_path(line.target.raw_path, out.path);
  out.query.assign(line.target.query);
  out.absolute_form = line.target.absolute_form;
  out.scheme_host.assign(line.target.scheme_host);
  out.host.assign(line.target.host);
  out.major = line.major;
  out.minor = line.minor;
}

// field-name ":" OWS field-value OWS (RFC 9112 §5), line lying at line_at in the head.
// What the field said about framing and the host goes into progress, to be checked
// once the head is whole.
LineRefusal check_field_line(std::string_view line, std::size_t line_at, HeadProgress& progress) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return refusal(400);
  const std::string_view name = line.substr(0, colon);
  // The token check also refuses a blank before the colon (RFC 9112 §5.1) and a line
  // starting with a blank, which is obsolete line folding (RFC 9112 §5.2): we refuse it
  // rather than guess how an intermediary joined the lines.
  if (!all_in(name, charclass::tchar_table)) return refusal(400);
  const std::string_view value = trim_blanks(line.substr(colon + 1));
  if (!is_field_value(value)) return refusal(400);
  ++progress.field_lines;
  const HeadSpan value_span{line_at + static_cast<std::size_t>(value.data() - line.data()),
                            value.size()};

  // The three names that matter for framing differ in length: compare only on a match.
  const std::size_t n = name.size();
  if (n == 4 && equals_ignoring_case(name, "host")) {
    if (++progress.host_fields == 1) progress.host_value = value_span;
  } else if (n == 14 && equals_ignoring_case(name, "content-length")) {
    std::uint64_t length = 0;
    if (!parse_content_length(value, length)) return refusal(400);
    if (progress.has_length && length != progress.length) return refusal(400);
    progress.has_length = true;
    progress.length = length;
  } else if (n == 17 && equals_ignoring_case(name, "transfer-encoding")) {
    if (++progress.te_fields == 1) progress.te_value = value_span;
  }
  return std::nullopt;
}

// Copies field lines that were checked as they arrived into out's headers, in order.
void assign_fields(std::string_view lines, std::size_t count, Request& out) {
  out.headers.clear();
  out.headers.reserve(count);
  while (!lines.empty()) {
    const std::size_t lf = lines.find('\n');  // every checked line ends in one
    std::string_view line = lines.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    out.headers.add(line.substr(0, colon), trim_blanks(line.substr(colon + 1)));
    lines.remove_prefix(lf + 1);
  }
}

// Splits the Transfer-Encoding list into lower-case codings.
void collect_codings(std::string_view value, std::vector<std::string>& out) {
  while (true) {
    const std::size_t comma = value.find(',');
    const std::string_view element = trim_blanks(value.substr(0, comma));
    if (!element.empty()) {
      std::string& coding = out.emplace_back(element);
      for (char& c : coding) c = ascii_lower(c);
    }
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

// The checks that need every field: host presence and shape, then how the body is
// framed. Ambiguous framing is refused so that we and any intermediary always agree on
// where this request ends (RFC 9112 §6.1, §6.3).
HeadResult finish_head(std::string_view head, const HeadProgress& framing, std::size_t consumed,
                       Request& out) {
  if (framing.host_fields > 1) return fail(400, "too many Host headers");
  if (framing.host_fields == 1) {
    const std::string_view host = framing.host_value.in(head);
    if (!all_in(host, host_table)) return fail(400, "malformed Host header");
    // The host of an absolute target wins over the field (RFC 9112 §3.2.2).
    if (!out.absolute_form) out.host.assign(host);
  } else if (out.major == 1 && out.minor >= 1) {
    return fail(400, "missing required Host header");
  }

  out.transfer_codings.clear();
  HeadResult r;
  r.status = ParseStatus::complete;
  r.consumed = consumed;
  if (framing.te_fields > 0) {
    if (out.major == 1 && out.minor == 0) return fail(400);
    if (framing.has_length) return fail(400);
    collect_codings(framing.te_value.in(head), out.transfer_codings);
    // Only chunked, alone and in one field: any other coding would have to be undone
    // before we could find the end of the body.
    if (framing.te_fields != 1 || out.transfer_codings.size() != 1 ||
        out.transfer_codings.front() != "chunked") {
      return fail(501);
    }
    r.body = BodyKind::chunked;
  } else if (framing.has_length) {
    r.body = BodyKind::length;
    r.content_length = framing.length;
  }
  return r;
}

// The head is whole, its last field line ending before fields_end: fills out from the
// lines checked on arrival, then makes the checks that need every field.
HeadResult complete_head(std::string_view head, HeadProgress& progress, std::size_t fields_end,
                         std::size_t consumed, Request& out) {
  RequestLine line;
  // Cannot fail: the same bytes passed when the line arrived.
  (void)parse_request_line(progress.request_line.in(head), line);
  assign_request_line(line, out);
  assign_fields(head.substr(progress.fields_at, fields_end - progress.fields_at),
                progress.field_lines, out);
  const std::size_t copied = fields_end - progress.request_line.at;
  progress.examined += copied;
  return finish_head(head, progress, consumed, out);
}

// Parses a head lying wholly within head (already cut to the size limit), going on from
// the first line that an earlier call left unfinished.
HeadResult parse_within(std::string_view head, Request& out, HeadProgress& progress) {
  Line line;
  while (!progress.past_request_line) {
    const std::size_t line_at = progress.line_start;
    if (!next_line(head, progress, line)) return HeadResult{};
    // Empty lines before the request line are skipped (RFC 9112 §2.2).
    if (line.text.empty()) continue;
    RequestLine checked;
    if (LineRefusal refused = parse_request_line(line.text, checked)) {
      return fail(std::move(*refused));
    }
    progress.request_line = HeadSpan{line_at, line.text.size()};
    progress.fields_at = line.next;
    progress.past_request_line = true;
  }
  while (true) {
    const std::size_t line_at = progress.line_start;
    if (!next_line(head, progress, line)) return HeadResult{};
    if (line.text.empty()) return complete_head(head, progress, line_at, line.next, out);
    if (LineRefusal refused = check_field_line(line.text, line_at, progress)) {
      return fail(std::move(*refused));
    }
  }
}

}  // namespace

HeadResult parse_request_head(std::string_view bytes, Request& out, HeadProgress& progress) {
  // Only the first max_head_bytes can form a head we accept: a head not finished within
  // them is too large whether or not its end has arrived yet.
  const std::string_view head = bytes.substr(0, max_head_bytes);
  HeadResult r = parse_within(head, out, progress);
  if (r.status == ParseStatus::partial && bytes.size() > max_head_bytes) {
    return head_too_large();
  }
  return r;
}

HeadResult head_too_large() { return fail(431); }

HeadResult parse_request_head(std::string_view bytes, Request& out) {
  HeadProgress progress;
  return parse_request_head(bytes, out, progress);
}

bool percent_decode_path(std::string_view raw, std::string& out) {
  out.clear();
  out.reserve(raw.size());
  while (true) {
    const std::size_t pct = raw.find('%');
    out.append(raw.substr(0, pct));
    if (pct == std::string_view::npos) return true;
    if (raw.size() - pct < 3) return false;
    const int hi = hex_value(static_cast<unsigned char>(raw[pct + 1]));
    const int lo = hex_value(static_cast<unsigned char>(raw[pct + 2]));
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    raw.remove_prefix(pct + 3);
  }
}

}  // namespace tally::http

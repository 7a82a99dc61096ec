// The trailing-slash redirect's path cleaning and reply on arbitrary paths, prefixes and
// queries. The properties: cleaning is idempotent and leaves no empty, "." or (in a
// rooted path) ".." segment; the Location value is plain printable ASCII, so it can go in
// a header field as it is; the HTML body names the same target; and a redirect with no
// scheme and host stays on this server.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.hpp"
#include "web/redirect.hpp"

namespace {

using tally::fuzz::quoted;
using tally::web::clean_path;

constexpr std::size_t max_part = 512;

// The shape clean_path promises: "." alone, "/" alone, or segments joined by single
// slashes (after a leading one when rooted), none of them empty or "."; ".." only as a
// leading run of a relative path.
void check_clean_shape(std::string_view in, std::string_view c) {
  FUZZ_CHECK(!c.empty(), "clean_path({}) is empty", quoted(in));
  const bool rooted = in.starts_with('/');
  FUZZ_CHECK(c.starts_with('/') == rooted, "clean_path({}) = {} changed rootedness", quoted(in),
             quoted(c));
  if (c == "." || c == "/") return;
  std::string_view rest = rooted ? c.substr(1) : c;
  bool leading = true;
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    FUZZ_CHECK(!seg.empty() && seg != ".", "clean_path({}) = {} keeps an empty or . segment",
               quoted(in), quoted(c));
    if (seg == "..") {
      FUZZ_CHECK(!rooted && leading, "clean_path({}) = {} keeps ..", quoted(in), quoted(c));
    } else {
      leading = false;
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
}

void check_clean(std::string_view in) {
  const std::string c = clean_path(in);
  check_clean_shape(in, c);
  FUZZ_CHECK(clean_path(c) == c, "clean_path not idempotent on {}: {} then {}", quoted(in),
             quoted(c), quoted(clean_path(c)));
}

// Bytes a request target may hold: the head parser refuses blanks and controls, so the
// raw query and the scheme and host the router passes on never carry them.
std::string as_target_bytes(std::string_view s) {
  std::string out;
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b > 0x20 && b != 0x7f) out += c;
  }
  return out;
}

std::string unescape_html(std::string_view s) {
  static constexpr std::pair<std::string_view, char> entities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&#34;", '"'}, {"&#39;", '\''}};
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    bool matched = false;
    for (const auto& [text, c] : entities) {
      if (s.substr(i).starts_with(text)) {
        out += c;
        i += text.size();
        matched = true;
        break;
      }
    }
    if (!matched) out += s[i++];
  }
  return out;
}

std::string escape_non_ascii(std::string_view s) {
  std::string out;
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) {
      out += fmt::format("%{:02X}", b);
    } else {
      out += c;
    }
  }
  return out;
}

void check_body(const tally::web::Redirect& r) {
  constexpr std::string_view head = "<a href=\"";
  constexpr std::string_view tail = "\">Moved Permanently</a>.\n\n";
  FUZZ_CHECK(r.content_type == "text/html; charset=utf-8", "{}", quoted(r.content_type));
  FUZZ_CHECK(r.body.starts_with(head) && r.body.ends_with(tail) &&
                 r.body.size() >= head.size() + tail.size(),
             "body {}", quoted(r.body));
  const std::string_view href =
      std::string_view(r.body).substr(head.size(), r.body.size() - head.size() - tail.size());
  FUZZ_CHECK(href.find_first_of("<>\"'") == std::string_view::npos, "unescaped href {}",
             quoted(href));
  FUZZ_CHECK(escape_non_ascii(unescape_html(href)) == r.location, "href {} vs Location {}",
             quoted(href), quoted(r.location));
}

struct Input {
  std::string method;
  std::string path;
  std::string query;
  bool has_prefix = false;
  std::string prefix;
  std::string scheme_host;
};

Input take_input(FuzzedDataProvider& fdp) {
  static constexpr const char* methods[] = {"GET", "POST", "HEAD", "PUT", "DELETE", "OPTIONS"};
  Input in;
  const auto flags = fdp.ConsumeIntegral<std::uint8_t>();
  in.method = methods[(flags & 7) % 6];
  in.has_prefix = (flags & 8) != 0;
  in.path = fdp.ConsumeRandomLengthString(max_part);
  // The parser's decoded paths start with "/"; keep some that do not, for clean_path.
  if ((flags & 16) != 0 && !in.path.starts_with('/')) in.path.insert(0, "/");
  in.query = as_target_bytes(fdp.ConsumeRandomLengthString(max_part));
  in.prefix = fdp.ConsumeRandomLengthString(max_part);
  if ((flags & 32) != 0) {
    in.scheme_host = ((flags & 64) != 0 ? "https://" : "http://") +
                     as_target_bytes(fdp.ConsumeRandomLengthString(64));
  }
  return in;
}

void check_redirect(const Input& in) {
  const tally::web::Redirect r = tally::web::make_redirect(
      in.method, in.path, in.query, in.has_prefix ? &in.prefix : nullptr, in.scheme_host);
  FUZZ_CHECK(r.status == (in.method == "GET" ? 301 : 307), "status {}", r.status);
  for (const char c : r.location) {
    const auto b = static_cast<unsigned char>(c);
    FUZZ_CHECK(b > 0x20 && b < 0x7f, "Location {} holds byte {:#04x}", quoted(r.location), b);
  }
  if (in.method == "GET") {
    check_body(r);
  } else {
    FUZZ_CHECK(r.content_type.empty() && r.body.empty(), "a {} redirect has a body", in.method);
  }
  if (!in.scheme_host.empty()) {
    FUZZ_CHECK(r.location.starts_with(escape_non_ascii(in.scheme_host)), "Location {} lost {}",
               quoted(r.location), quoted(in.scheme_host));
    return;
  }
  // A rooted request path without a prefix gives a rooted, clean Location: no scheme and
  // no host of its own, so the client stays on this server.
  if (in.has_prefix || !in.path.starts_with('/') || in.path.starts_with("//")) return;
  FUZZ_CHECK(r.location.starts_with('/') && !r.location.starts_with("//"),
             "path {} redirects off the server: {}", quoted(in.path), quoted(r.location));
  std::string_view path = std::string_view(r.location).substr(0, r.location.find('?'));
  if (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  FUZZ_CHECK(clean_path(path) == path, "Location path {} is not clean", quoted(path));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider fdp(data, size);
  const Input in = take_input(fdp);
  check_clean(in.path);
  check_clean(in.prefix);
  check_clean(in.query);
  check_redirect(in);
  return 0;
}

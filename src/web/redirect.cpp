#include "web/redirect.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace tally::web {
namespace {

constexpr char hex_digits[] = "0123456789ABCDEF";

void append_percent(std::string& out, std::uint8_t c) {
  out += '%';
  out += hex_digits[c >> 4];
  out += hex_digits[c & 0x0F];
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }

// RFC 3986 §3.3: a path keeps pchar (unreserved, sub-delims, ":" and "@") and "/" as
// they are. "?" and "%" are encoded, or the path would read as query or escapes.
bool keeps_in_path(char c) {
  if (is_ascii_alnum(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/': return true;
    default: return false;
  }
}

std::string escape_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    if (keeps_in_path(c)) {
      out += c;
    } else {
      append_percent(out, static_cast<std::uint8_t>(c));
    }
  }
  return out;
}

// Location carries the target as it is, except that bytes outside ASCII are encoded so
// that the field stays ASCII.
std::string escape_non_ascii(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    const auto b = static_cast<std::uint8_t>(c);
    if (b >= 0x80) {
      append_percent(out, b);
    } else {
      out += c;
    }
  }
  return out;
}

std::string escape_html(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The X-Forwarded-Prefix value ready to go in front of the path, or nothing when it
// cleans to "." or when stripping leaves nothing. Characters are stripped after the
// lexical cleaning, so stripping can leave "//" behind (from "/a/ /b"); those runs are
// collapsed again. An empty prefix would make the target "//getTasks", which a client
// reads as a reference to another host: a header must never be able to send clients
// off the site, so such a prefix is dropped.
std::optional<std::string> usable_prefix(std::string_view value) {
  const std::string cleaned = clean_path(value);
  if (cleaned == ".") return std::nullopt;
  std::string out;
  out.reserve(cleaned.size());
  for (const char c : cleaned) {
    if (!is_ascii_alnum(c) && c != '/' && c != '-') continue;
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// RFC 3986 §3.1: scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), ended by ":".
bool has_scheme(std::string_view target) {
  if (target.empty() || !is_ascii_alpha(target.front())) return false;
  for (std::size_t i = 1; i < target.size(); ++i) {
    const char c = target[i];
    if (c == ':') return true;
    if (!is_ascii_alnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

// A network-path reference ("//host/...") names a host; "///x" has an empty authority
// and so names none.
bool has_host(std::string_view target) {
  if (!target.starts_with("//")) return false;
  std::string_view authority = target.substr(2);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  return !authority.empty();
}

// Everything up to and including the last "/" of the request path.
std::string_view directory_of(std::string_view request_path) {
  if (request_path.empty()) return "/";
  const auto slash = request_path.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : request_path.substr(0, slash + 1);
}

// The clean-up applied to a redirect target that has neither scheme nor host: make it
// absolute against the request's directory, then clean its path lexically while leaving
// the query alone, and keep a trailing slash the path asked for. The request path is
// decoded, so its directory is escaped like the rest of the target: raw, a decoded "?"
// would start the query and a control byte would reach the Location field.
std::string resolve_target(std::string target, std::string_view request_path) {
  if (has_scheme(target) || has_host(target)) return target;
  if (target.empty() || target.front() != '/') {
    target.insert(0, escape_path(directory_of(request_path)));
  }
  std::string query;
  if (const auto q = target.find('?'); q != std::string::npos) {
    query = target.substr(q);
    target.resize(q);
  }
  const bool trailing = target.ends_with('/');
  std::string cleaned = clean_path(target);
  if (trailing && !cleaned.ends_with('/')) cleaned += '/';
  return cleaned + query;
}

}  // namespace

std::string clean_path(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> segments;
  // Leading ".." segments of a relative path that nothing before them could absorb.
  std::size_t unresolved = 0;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(pos, end - pos);
    pos = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment != "..") {
      segments.push_back(segment);
    } else if (segments.size() > unresolved) {
      segments.pop_back();
    } else if (!rooted) {
      segments.push_back(segment);
      ++unresolved;
    }
  }

  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += '/';
    out += segments[i];
  }
  return out.empty() ? "." : out;
}

bool redirect_applies(std::string_view method, std::string_view path,
                      const std::function<bool(std::string_view)>& has_route) {
  if (method == "CONNECT" || path == "/") return false;
  if (path.ends_with('/') && has_route(path.substr(0, path.size() - 1))) return true;
  return has_route(std::string(path) + '/');
}

Redirect make_redirect(std::string_view method, std::string_view decoded_path,
                       std::string_view raw_query, const std::string* forwarded_prefix,
                       std::string_view scheme_host) {
  std::string p(decoded_path);
  if (forwarded_prefix != nullptr) {
    if (auto prefix = usable_prefix(*forwarded_prefix)) p = *prefix + "/" + p;
  }

  Redirect r;
  r.status = method == "GET" ? 301 : 307;
  if (p.size() > 1 && p.ends_with('/')) {
    r.new_path = p.substr(0, p.size() - 1);
  } else {
    r.new_path = p + "/";
  }

  r.target = std::string(scheme_host) + escape_path(r.new_path);
  if (!raw_query.empty()) {
    r.target += '?';
    r.target += raw_query;
  }

  const std::string resolved = resolve_target(r.target, decoded_path);
  r.location = escape_non_ascii(resolved);
  if (method == "GET") {
    // A 307 never reaches here, so the status text is always that of 301.
    r.content_type = "text/html; charset=utf-8";
    r.body = "<a href=\"" + escape_html(resolved) + "\">Moved Permanently</a>.\n\n";
  }
  return r;
}

}  // namespace tally::web

#pragma once
// The trailing-slash redirect: when a path that differs from a route by one trailing
// slash is redirected, and the reply that redirect gets. Pure functions, no I/O.
#include <functional>
#include <string>
#include <string_view>

namespace tally::web {

// Lexical cleaning of a slash-separated path: runs of "/" become one, "." segments are
// dropped, each ".." removes the segment before it (a rooted path never climbs above
// "/"; a relative path keeps the ".." it cannot resolve), and a trailing "/" is dropped
// except for the root. An empty path, or one that cleans to nothing, gives ".".
std::string clean_path(std::string_view path);

// Whether a request whose decoded path matched no route of its method is redirected:
// the method is not CONNECT, the path is not "/", and has_route holds for the path with
// its one trailing slash removed or with one trailing slash added. has_route answers for
// the request's method only; it is called synchronously and not kept.
bool redirect_applies(std::string_view method, std::string_view path,
                      const std::function<bool(std::string_view)>& has_route);

struct Redirect {
  int status = 0;            // 301 for GET, 307 for every other method
  std::string new_path;      // the new decoded path (for the debug line)
  std::string target;        // scheme and host if any, escaped path, "?" and raw query,
                             // before the clean-up below (for the debug line)
  std::string location;      // the Location field value
  std::string content_type;  // "text/html; charset=utf-8" for GET, "" otherwise
  std::string body;          // the short HTML body for GET, "" otherwise
};

// Builds the reply for a request that redirect_applies to. decoded_path is the request's
// decoded path, raw_query its query without "?" (as received), forwarded_prefix the
// X-Forwarded-Prefix value or nullptr, scheme_host "" or, for a request whose target was
// an absolute URL, its "http://host" part. The prefix is cleaned, stripped to ASCII
// letters, digits, "/" and "-" and put in front of the path; a relative target with no
// scheme and no host is then resolved against the request path's directory and cleaned
// (a trailing slash survives), and the Location value percent-encodes every byte of 128
// or more. Never fails.
Redirect make_redirect(std::string_view method, std::string_view decoded_path,
                       std::string_view raw_query, const std::string* forwarded_prefix,
                       std::string_view scheme_host);

}  // namespace tally::web

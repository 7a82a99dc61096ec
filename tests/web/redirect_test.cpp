/*
 * Tests the redirect functions as plain calls, with no server running. Lexical path cleaning comes
 * first, then the decision whether a path that differs from a route by one trailing slash is
 * redirected, with the routes supplied through a lookup callback. The last tables describe whole
 * redirects: check passes each row to make_redirect and compares the result stage by stage, from
 * the joined path through the target to the Location and the HTML body. The tests share no state,
 * so their order does not matter.
 */
#include "web/redirect.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tally::web {
namespace {

TEST(CleanPathTest, LexicalRules) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Rooted paths drop a .. that would climb above /, relative ones keep it: in a/b/../../../c the
  // first two .. cancel b and a, the third stays, and ../c is left. A relative path that cancels
  // out entirely becomes a dot. Names such as ... and .a are ordinary segments.
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"/", "/"},
      {"//", "/"},
      {"/a//b/", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/../b", "/b"},
      {"/a/b/..", "/a"},
      {"/../a", "/a"},
      {"/..", "/"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../a", "../a"},
      {"../../x/..", "../.."},
      {"a/b/../../../c", "../c"},
      {"a/", "a"},
      {"/.../.a/b.", "/.../.a/b."},
      {"/a b<c>", "/a b<c>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(clean_path(c.in), c.out);
  }
}

TEST(RedirectAppliesTest, OneTrailingSlashUnderTheSameMethod) {
  // std::less<> lets contains take a string_view without building a std::string.
  const std::set<std::string, std::less<>> post_routes = {"/login"};
  const std::set<std::string, std::less<>> get_routes = {"/getTasks", "/getHistory", "/dir/"};
  struct Case {
    const char* method;
    const char* path;
    bool expected;
  };
  const Case cases[] = {
      {"POST", "/login/", true},
      {"PUT", "/login/", true},  // any method that has the route, not only GET and POST
      {"POST", "/login//", false},
      {"POST", "/login/x", false},
      {"POST", "/Login/", false},
      {"GET", "/login/", false},  // /login is a POST route only
      {"GET", "/getTasks/", true},
      {"GET", "/getHistory/", true},
      {"GET", "/dir", true},    // the slash added
      {"GET", "/dir//", true},  // one slash removed gives the route "/dir/"
      {"GET", "/", false},
      {"CONNECT", "/login/", false},
      {"CONNECT", "/getTasks/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // Methods other than GET look in the POST set, which is how PUT /login/ finds a route.
    const auto& routes = std::string_view(c.method) == "GET" ? get_routes : post_routes;
    auto has_route = [&](std::string_view p) { return routes.contains(p); };
    EXPECT_EQ(redirect_applies(c.method, c.path, has_route), c.expected);
  }
}

// The root and CONNECT are refused before any route lookup, even when a lookup would
// succeed.
TEST(RedirectAppliesTest, RootAndConnectRefusedWhateverTheRoutes) {
  int lookups = 0;
  auto every_route = [&](std::string_view) {
    ++lookups;
    return true;
  };
  EXPECT_FALSE(redirect_applies("GET", "/", every_route));
  EXPECT_FALSE(redirect_applies("POST", "/", every_route));
  EXPECT_FALSE(redirect_applies("CONNECT", "/getTasks/", every_route));
  EXPECT_EQ(lookups, 0);
  // Two slashes are not the root: taking one away leaves "/", which this lookup accepts. The call
  // comes after the count is checked because it does look up a route.
  EXPECT_TRUE(redirect_applies("GET", "//", every_route));
}

struct RedirectCase {
  const char* name;
  const char* method;
  std::string path;
  std::string query;
  // nullopt reaches make_redirect as a null pointer, for a request without a prefix; an empty
  // string is a prefix that is present but blank. Both must give the same redirect.
  std::optional<std::string> prefix;
  std::string scheme_host;
  int status;
  // new_path is the joined path before escaping, target adds the escaping, the host and the query,
  // and location is the final form that is sent.
  std::string new_path;
  std::string target;
  std::string location;
  std::string body;  // for GET; other methods have none
};

void check(const RedirectCase& c) {
  SCOPED_TRACE(c.name);
  const Redirect r =
      make_redirect(c.method, c.path, c.query, c.prefix ? &*c.prefix : nullptr, c.scheme_host);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.new_path, c.new_path);
  EXPECT_EQ(r.target, c.target);
  EXPECT_EQ(r.location, c.location);
  EXPECT_EQ(r.body, c.body);
  // A content type is set exactly when there is a body.
  EXPECT_EQ(r.content_type, c.body.empty() ? "" : "text/html; charset=utf-8");
}

// href goes in as it is, so the caller must pass it already HTML-escaped, with an ampersand
// written as its entity.
std::string anchor(std::string_view href) {
  return "<a href=\"" + std::string(href) + "\">Moved Permanently</a>.\n\n";
}

TEST(MakeRedirectTest, StatusLocationAndBody) {
  // Path and query are treated differently. In the path ?, % and # are escaped already in the
  // target, since a bare ? would start the query. The query is copied as it came, and its bytes
  // outside ASCII are escaped in the Location but not in the link of the body. In the last case
  // the prefix /a/ is cleaned to /a and joined with an extra slash to /a//getTasks, which stays
  // because a target with scheme and host is not cleaned.
  const RedirectCase cases[] = {
      {"post keeps its method and gets no body", "POST", "/login/", "", std::nullopt, "", 307,
       "/login", "/login", "/login", ""},
      {"get gets the html body", "GET", "/getTasks/", "", std::nullopt, "", 301, "/getTasks",
       "/getTasks", "/getTasks", anchor("/getTasks")},
      {"query follows the new path", "GET", "/getHistory/", "from=1", std::nullopt, "", 301,
       "/getHistory", "/getHistory?from=1", "/getHistory?from=1", anchor("/getHistory?from=1")},
      {"slash added", "GET", "/dir", "", std::nullopt, "", 301, "/dir/", "/dir/", "/dir/",
       anchor("/dir/")},
      {"other methods get 307", "DELETE", "/login/", "a=b", std::nullopt, "", 307, "/login",
       "/login?a=b", "/login?a=b", ""},
      {"query is not cleaned", "GET", "/getHistory/", "p=/a/../b//c", std::nullopt, "", 301,
       "/getHistory", "/getHistory?p=/a/../b//c", "/getHistory?p=/a/../b//c",
       anchor("/getHistory?p=/a/../b//c")},
      {"markup characters of the query", "GET", "/getHistory/", "a=1&b=<\"'>", std::nullopt, "",
       301, "/getHistory", "/getHistory?a=1&b=<\"'>", "/getHistory?a=1&b=<\"'>",
       anchor("/getHistory?a=1&amp;b=&lt;&#34;&#39;&gt;")},
      {"bytes outside ascii in the query", "GET", "/getHistory/", "n=\xC3\xA9", std::nullopt, "",
       301, "/getHistory", "/getHistory?n=\xC3\xA9", "/getHistory?n=%C3%A9",
       anchor("/getHistory?n=\xC3\xA9")},
      {"path bytes escaped, pchar kept", "POST", "/a b/\xC3\xA9?%#\"/", "", std::nullopt, "", 307,
       "/a b/\xC3\xA9?%#\"", "/a%20b/%C3%A9%3F%25%23%22", "/a%20b/%C3%A9%3F%25%23%22", ""},
      {"sub-delims, colon and at sign stay", "GET", "/x!$&'()*+,;=:@-._~/", "", std::nullopt, "",
       301, "/x!$&'()*+,;=:@-._~", "/x!$&'()*+,;=:@-._~", "/x!$&'()*+,;=:@-._~",
       anchor("/x!$&amp;&#39;()*+,;=:@-._~")},
      {"absolute-form target keeps scheme and host, no clean-up", "GET", "/getTasks/", "x=1",
       std::string("/a/"), "http://example.test", 301, "/a//getTasks",
       "http://example.test/a//getTasks?x=1", "http://example.test/a//getTasks?x=1",
       anchor("http://example.test/a//getTasks?x=1")},
  };
  for (const RedirectCase& c : cases) check(c);
}

TEST(MakeRedirectTest, ForwardedPrefix) {
  // The prefix is cleaned, stripped of characters such as blanks, dots, underscores and angle
  // brackets, then joined with one more slash; the Location is cleaned again at the end. So
  // /v-2.1// becomes /v-2.1, then /v-21, then /v-21//getTasks, and is sent as /v-21/getTasks.
  // Because stripping runs after cleaning, /a/ /b turns into /a//b and its double slash has to be
  // collapsed too. The relative prefix api lands below the request's directory /login/.
  const RedirectCase cases[] = {
      {"prefix joined with a slash, then cleaned", "POST", "/login/", "x=1", std::string("/api"),
       "", 307, "/api//login", "/api//login?x=1", "/api/login?x=1", ""},
      {"blank and angle brackets removed", "GET", "/getTasks/", "", std::string("/a b<c>"), "", 301,
       "/abc//getTasks", "/abc//getTasks", "/abc/getTasks", anchor("/abc/getTasks")},
      {"lexical cleaning comes first", "GET", "/getTasks/", "", std::string("/a/../x"), "", 301,
       "/x//getTasks", "/x//getTasks", "/x/getTasks", anchor("/x/getTasks")},
      {"empty prefix adds nothing", "GET", "/getTasks/", "", std::string(""), "", 301, "/getTasks",
       "/getTasks", "/getTasks", anchor("/getTasks")},
      {"dot prefix adds nothing", "GET", "/getTasks/", "", std::string("."), "", 301, "/getTasks",
       "/getTasks", "/getTasks", anchor("/getTasks")},
      {"prefix cleaning to dot adds nothing", "GET", "/getTasks/", "", std::string("a/../"), "",
       301, "/getTasks", "/getTasks", "/getTasks", anchor("/getTasks")},
      {"digits, hyphen and dots", "GET", "/getTasks/", "", std::string("/v-2.1//"), "", 301,
       "/v-21//getTasks", "/v-21//getTasks", "/v-21/getTasks", anchor("/v-21/getTasks")},
      {"slashes left by stripping collapse", "POST", "/login/", "", std::string("/a/ /b"), "", 307,
       "/a/b//login", "/a/b//login", "/a/b/login", ""},
      {"root prefix", "POST", "/login/", "", std::string("/"), "", 307, "///login", "///login",
       "/login", ""},
      {"relative prefix resolves against the request directory", "POST", "/login/", "",
       std::string("api"), "", 307, "api//login", "api//login", "/login/api/login", ""},
      {"prefix ending with a slash keeps the directory form", "GET", "/dir", "q", std::string("/p"),
       "", 301, "/p//dir/", "/p//dir/?q", "/p/dir/?q", anchor("/p/dir/?q")},
      {"parent segments cannot climb above the root", "GET", "/getTasks/", "",
       std::string("/../../x"), "", 301, "/x//getTasks", "/x//getTasks", "/x/getTasks",
       anchor("/x/getTasks")},
      // Stripping everything would leave "//getTasks", a reference to the host
      // "getTasks": such a prefix adds nothing.
      {"prefix stripped to nothing is no prefix", "GET", "/getTasks/", "", std::string("<>"), "",
       301, "/getTasks", "/getTasks", "/getTasks", anchor("/getTasks")},
      {"prefix of underscores stripped to nothing is no prefix", "POST", "/login/", "x=1",
       std::string("_"), "", 307, "/login", "/login?x=1", "/login?x=1", ""},
  };
  for (const RedirectCase& c : cases) check(c);
}

}  // namespace
}  // namespace tally::web

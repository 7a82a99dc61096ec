// Dispatch through the real front: route matching, the 404 reply, trailing-slash
// redirects, fault recovery and bind's early 400 header, with exact bytes.
#include <gtest/gtest.h>

#include "support/service_fixture.hpp"

namespace tally::testing {
namespace {

const std::string page_not_found =
    expected_reply("HTTP/1.1 404 Not Found", "text/plain", "404 page not found");

TEST(Dispatch, UnmatchedRequestsGetThePlainTextReply) {
  Service svc;
  struct Case {
    const char* method;
    const char* target;
  };
  // Matching is exact: case counts in both method and path, and double slashes or dot segments are
  // not cleaned away. /login is a POST route, so GET /login/ is no redirect, and /login// still
  // differs from the route after one slash is removed.
  const Case cases[] = {
      {"GET", "/login"},       {"PUT", "/addTask"},    {"GET", "/"},
      {"POST", "/"},           {"GET", "/GETTASKS"},   {"GET", "//getTasks"},
      {"GET", "/getTasks//"},  {"GET", "/./getTasks"}, {"get", "/getTasks"},
      {"GET", "/login/"},      {"POST", "/login//"},   {"POST", "/login/x"},
      {"DELETE", "/getTasks"}, {"PRI", "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    EXPECT_EQ(svc.call(c.method, c.target), page_not_found);
  }
}

TEST(Dispatch, HeadIsNotServedByTheGetRoute) {
  Service svc;
  // The fields are those of the plain 404, including the length 18 of the text "404 page not
  // found", but no body bytes may follow.
  EXPECT_EQ(svc.call("HEAD", "/getTasks"),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nDate: <date>\r\n"
            "Content-Length: 18\r\n\r\n");
}

TEST(Dispatch, MatchingUsesTheDecodedPathAndIgnoresTheQuery) {
  Service svc;
  // %54 is the letter T, so the path decodes to /getTasks. With no rows the list is printed as
  // null, not as an empty array.
  EXPECT_EQ(svc.call("GET", "/get%54asks?x=1"), ok_reply("{\n    \"tasks\": null\n}"));
}

TEST(Dispatch, HandlerFailureIs500AndTheConnectionServesTheNextRequest) {
  // This schema has only a users table, so the query behind /getTasks fails at run time. Both
  // requests are sent before a reply is read, and the second reply proves that the connection
  // outlived the failure.
  Service svc("CREATE TABLE users (name TEXT, password TEXT, uid INTEGER, role TEXT);");
  RawClient client(svc.port());
  ASSERT_TRUE(
      client.send("GET /getTasks HTTP/1.1\r\nHost: a\r\n\r\n"
                  "GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto failed = client.read_reply();
  ASSERT_TRUE(failed) << client.error();
  EXPECT_EQ(mask_date(failed->raw), empty_500_reply);
  auto next = client.read_reply();
  ASSERT_TRUE(next) << client.error();
  EXPECT_EQ(mask_date(next->raw), page_not_found);
}

TEST(Redirect, RoutePathsWithOneTrailingSlashAreRedirected) {
  Service svc;
  struct Case {
    const char* method;
    const char* target;
    const char* headers;
    std::string reply;
  };
  // Replies to GET carry an HTML body whose length is that of the Location plus 35 bytes of
  // markup: /getTasks has 9 characters, giving 44. POST gets 307, which tells the client to repeat
  // the same method, and no body. The prefix is cleaned and stripped before it is used, so /a b<c>
  // arrives as /abc.
  const Case cases[] = {
      {"POST", "/login/", "",
       "HTTP/1.1 307 Temporary Redirect\r\nLocation: /login\r\nDate: <date>\r\n"
       "Content-Length: 0\r\n\r\n"},
      {"POST", "/login/?x=1", "X-Forwarded-Prefix: /api\r\n",
       "HTTP/1.1 307 Temporary Redirect\r\nLocation: /api/login?x=1\r\nDate: <date>\r\n"
       "Content-Length: 0\r\n\r\n"},
      {"GET", "/getHistory/?from=1", "",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /getHistory?from=1\r\n"
       "Content-Type: text/html; charset=utf-8\r\nDate: <date>\r\nContent-Length: 53\r\n\r\n"
       "<a href=\"/getHistory?from=1\">Moved Permanently</a>.\n\n"},
      {"GET", "/getTasks/", "X-Forwarded-Prefix: /a b<c>\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /abc/getTasks\r\n"
       "Content-Type: text/html; charset=utf-8\r\nDate: <date>\r\nContent-Length: 48\r\n\r\n"
       "<a href=\"/abc/getTasks\">Moved Permanently</a>.\n\n"},
      {"GET", "/getTasks/", "X-Forwarded-Prefix: /a/../x\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /x/getTasks\r\n"
       "Content-Type: text/html; charset=utf-8\r\nDate: <date>\r\nContent-Length: 46\r\n\r\n"
       "<a href=\"/x/getTasks\">Moved Permanently</a>.\n\n"},
      {"GET", "/getTasks/", "X-Forwarded-Prefix: .\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /getTasks\r\n"
       "Content-Type: text/html; charset=utf-8\r\nDate: <date>\r\nContent-Length: 44\r\n\r\n"
       "<a href=\"/getTasks\">Moved Permanently</a>.\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.headers);
    EXPECT_EQ(svc.call(c.method, c.target, "", c.headers), c.reply);
  }
}

TEST(Bind, DeclaredContentTypeIsNotConsulted) {
  Service svc;
  for (const char* type : {"text/plain", "application/x-www-form-urlencoded", ""}) {
    SCOPED_TRACE(type);
    // The empty entry sends no Content-Type field at all, not an empty one.
    std::string header = *type ? std::string("Content-Type: ") + type + "\r\n" : "";
    EXPECT_EQ(svc.call("POST", "/addTask", R"({"name":"x","points":1})", header),
              ok_reply("{\n    \"tid\": 0,\n    \"name\": \"x\",\n    \"points\": 1\n}"));
  }
}

TEST(Bind, NestingDepthLimitIsTenThousandLevels) {
  Service svc;
  // The count includes the object itself, so nested(3) is {"deep":[[]]}. It must be at least 1, as
  // levels - 1 is unsigned and would wrap at 0.
  auto nested = [](std::size_t levels) {
    // An unknown key whose value holds the remaining levels below the outermost object.
    return "{\"deep\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  // The two sizes sit on either side of the limit: 10,000 levels pass and one more is refused.
  EXPECT_NE(svc.call("POST", "/addTask", nested(10'000)).find("HTTP/1.1 200 OK\r\n"),
            std::string::npos);
  EXPECT_NE(svc.call("POST", "/addTask", nested(10'001)).find("HTTP/1.1 400 Bad Request\r\n"),
            std::string::npos);
  EXPECT_NE(svc.call("POST", "/addTask", std::string(100'000, '[')).find("HTTP/1.1 400 "),
            std::string::npos);
}

TEST(Bind, TextsRoundTripWithRepairsAndEscapes) {
  Service svc;
  struct Case {
    std::string sent;
    std::string echoed;
  };
  const Case cases[] = {
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(\ud800)", "\xEF\xBF\xBD"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"<b> & co", R"(\u003cb\u003e \u0026 co)"},
      {R"(\t\u0001\u2028)", R"(\t\u0001\u2028)"},
      {"\x7F", "\x7F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    EXPECT_EQ(svc.call("POST", "/addTask", "{\"name\": \"" + c.sent + "\"}"),
              expected_reply(
                  "HTTP/1.1 200 OK", "application/json; charset=utf-8",
                  "{\n    \"tid\": 0,\n    \"name\": \"" + c.echoed + "\",\n    \"points\": 0\n}"));
  }
}

}  // namespace
}  // namespace tally::testing

/*
 * Checks the text that tally::http::request_dump makes of a request: which lines it prints, in
 * what order, and which values it replaces by "*". Each test fills a Request by hand, with no
 * parser involved, and compares the whole dump as one string, so a change of order, blanks or line
 * ends fails as well. post_request() and post_dump are the input and expected text of the first
 * test and have to change together.
 */
#include "http/dump.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

using tally::http::Request;

namespace {

Request post_request() {
  Request r;
  r.method = "POST";
  r.target = "/addTask?x=1";
  r.host = "localhost:8080";
  // The expected dump has "gzip,chunked", these codings joined by a comma, and not the "gzip,
  // chunked" of the field below.
  r.transfer_codings = {"gzip", "chunked"};
  // Fields stand in order of arrival, not of name. Both Accept fields must come out, text/a before
  // text/b, and the line breaks inside X-Folded must turn into blanks, or one field would print as
  // two lines.
  const std::pair<const char*, const char*> fields[] = {
      {"Host", "localhost:8080"},
      {"User-Agent", "probe/1"},
      {"Content-Type", "application/json"},
      {"Accept", "text/a"},
      {"Authorization", "Bearer secret"},
      {"X-Authorization", "Bearer third"},
      {"Authorization-Extra", "Bearer fourth"},
      {"Cookie", "session=1"},
      {"Accept", "text/b"},
      {"Transfer-Encoding", "gzip, chunked"},
      {"Trailer", "X-Checksum"},
      {"Proxy-Authorization", "Basic eDp5"},
      {"X-Folded", " left\r\nright \n"},
      {"Content-Length", "12"},
      {"Authorization", "Basic second"},
  };
  for (auto [name, value] : fields) r.headers.add(name, value);
  return r;
}

// Trailer has no line here although the request carries it. The version relies on the defaults of
// Request, since post_request() sets none.
constexpr const char* post_dump =
    "POST /addTask?x=1 HTTP/1.1\r\n"
    "Host: localhost:8080\r\n"
    "Transfer-Encoding: gzip,chunked\r\n"
    "Accept: text/a\r\n"
    "Accept: text/b\r\n"
    "Authorization: *\r\n"
    "Authorization: *\r\n"
    "Authorization-Extra: *\r\n"
    "Content-Length: 12\r\n"
    "Content-Type: application/json\r\n"
    "Cookie: *\r\n"
    "Proxy-Authorization: *\r\n"
    "User-Agent: probe/1\r\n"
    "X-Authorization: *\r\n"
    "X-Folded: left  right\r\n"
    "\r\n";

}  // namespace

TEST(RequestDump, SortsCleansAndMasks) {
  EXPECT_EQ(tally::http::request_dump(post_request()), post_dump);
}

// r.host decides the Host line: it is missing when r.host is empty and also when the target is
// absolute, although that case adds a Host field.
TEST(RequestDump, HostLineRules) {
  struct Case {
    const char* name;
    const char* target;
    bool absolute;
    const char* host;
    const char* want;
  };
  const Case cases[] = {
      {"origin form names its host", "/getTasks", false, "example.com",
       "GET /getTasks HTTP/1.0\r\nHost: example.com\r\nAccept: */*\r\n\r\n"},
      {"absolute form has no Host line", "http://example.com/getTasks", true, "example.com",
       "GET http://example.com/getTasks HTTP/1.0\r\nAccept: */*\r\n\r\n"},
      {"no host named", "/getTasks", false, "", "GET /getTasks HTTP/1.0\r\nAccept: */*\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.method = "GET";
    r.target = c.target;
    r.absolute_form = c.absolute;
    r.host = c.host;
    r.major = 1;
    r.minor = 0;
    // An empty host stands for a request without the field, so none is added rather than one with
    // an empty value.
    if (*c.host) r.headers.add("Host", c.host);
    r.headers.add("Accept", "*/*");
    EXPECT_EQ(tally::http::request_dump(r), c.want);
  }
}

// The dump used to mask only Authorization, Proxy-Authorization and Cookie, and printed
// every other credential in clear.
TEST(RequestDump, MasksEveryFieldNamedForACredential) {
  struct Case {
    const char* name;
    const char* value;
    const char* want;
  };
  // X-Request-Id and Keep-Alive are the controls that must stay readable; X-Session-Id differs
  // from the first by one word and is masked. An empty value, as in X-Auth, is shown as "*" too.
  const Case cases[] = {
      {"X-Api-Key", "k-123", "X-Api-Key: *\r\n"},
      {"X-Auth-Token", "t-123", "X-Auth-Token: *\r\n"},
      {"X-Csrf-Token", "c-123", "X-Csrf-Token: *\r\n"},
      {"X-Forwarded-Authorization", "Bearer f", "X-Forwarded-Authorization: *\r\n"},
      {"Proxy-Authorization", "Basic eDp5", "Proxy-Authorization: *\r\n"},
      {"Cookie", "sid=1", "Cookie: *\r\n"},
      {"Authorization", "Bearer a", "Authorization: *\r\n"},
      {"Set-Cookie", "sid=2", "Set-Cookie: *\r\n"},
      {"X-Client-Secret", "s", "X-Client-Secret: *\r\n"},
      {"X-Session-Id", "s", "X-Session-Id: *\r\n"},
      {"X-Passphrase", "p", "X-Passphrase: *\r\n"},
      {"Sec-Websocket-Key", "dGhl", "Sec-Websocket-Key: *\r\n"},
      {"X-Oauth", "o", "X-Oauth: *\r\n"},
      {"X-Auth", "", "X-Auth: *\r\n"},
      {"X-Request-Id", "r-123", "X-Request-Id: r-123\r\n"},
      {"Keep-Alive", "timeout=5", "Keep-Alive: timeout=5\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.method = "GET";
    r.target = "/getTasks";
    r.headers.add(c.name, c.value);
    EXPECT_EQ(tally::http::request_dump(r),
              std::string("GET /getTasks HTTP/1.1\r\n") + c.want + "\r\n");
  }
}

// Names are matched as any decoder might read them, with "%XX" escapes decoded until none
// is left;
// parameters split at "&" and ";"; a parameter without "=" has no value to hide.
TEST(RequestDump, MasksQueryValuesNamedForACredential) {
  struct Case {
    const char* target;
    const char* want;
  };
  // "%2574oken" decodes to "%74oken" and then to "token", so its value is hidden, while the name
  // is printed as it was written. In "x=token" only the value looks like a credential, and in
  // "=key" the name is empty, so neither is masked. "/auth/token" has no query at all.
  const Case cases[] = {
      {"/getTasks?token=abc&x=1", "/getTasks?token=*&x=1"},
      {"/getTasks?API_KEY=k1&b=2", "/getTasks?API_KEY=*&b=2"},
      {"/getTasks?x=1&password=hunter2&y=2", "/getTasks?x=1&password=*&y=2"},
      {"/getTasks?x=1&token", "/getTasks?x=1&token"},
      {"/getTasks?%74oken=abc", "/getTasks?%74oken=*"},
      {"/getTasks?my%5FSession=abc", "/getTasks?my%5FSession=*"},
      {"/getTasks?%2574oken=abc", "/getTasks?%2574oken=*"},
      {"/getTasks?%zzkey=1", "/getTasks?%zzkey=*"},
      {"/getTasks?auth%=1", "/getTasks?auth%=*"},
      {"/getTasks?x=1;session=s", "/getTasks?x=1;session=*"},
      {"/getTasks?token=", "/getTasks?token=*"},
      {"/getTasks?token=a=b&c=d", "/getTasks?token=*&c=d"},
      {"/getTasks?a=1&&Secret=2&", "/getTasks?a=1&&Secret=*&"},
      {"/getTasks?x=token&=key", "/getTasks?x=token&=key"},
      {"/getTasks?", "/getTasks?"},
      {"/auth/token", "/auth/token"},
      {"http://h/getTasks?sessionid=9", "http://h/getTasks?sessionid=*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Request r;
    r.method = "GET";
    r.target = c.target;
    // No parser ran, so the flag is set by hand from the scheme.
    r.absolute_form = std::string_view(c.target).starts_with("http:");
    EXPECT_EQ(tally::http::request_dump(r), std::string("GET ") + c.want + " HTTP/1.1\r\n\r\n");
  }
}

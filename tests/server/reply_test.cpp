// Reply framing and connection persistence, seen from a raw client over loopback.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/date.hpp"
#include "server/server.hpp"
#include "support/raw_client.hpp"
#include "support/serving.hpp"
#include "web/context.hpp"

namespace tally::server {
namespace {

using testing::mask_date;
using testing::RawClient;
using testing::Reply;

// Sends literal request text to a running server over loopback and compares the bytes that come
// back, so that field order, body framing and the fate of the connection are checked together. The
// fixture starts a server whose handler, stub, picks a reply by path and notes what it saw in a
// Seen shared with the test. The handler runs on the server's threads, so tests take the mutex in
// Seen before looking, and look only after the replies have arrived. The date formatter is tested
// on its own, without a server.
struct Seen {
  std::mutex mu;
  std::vector<std::string> targets;
  std::vector<std::string> write_errors;

  void note_target(const std::string& target) {
    std::lock_guard lock(mu);
    targets.push_back(target);
  }
  // A write that succeeded is kept as an empty string, so each call leaves one entry and a write
  // wrongly accepted shows up in the comparison instead of going missing.
  void note_write(const std::expected<std::size_t, std::string>& written) {
    std::lock_guard lock(mu);
    write_errors.push_back(written ? std::string() : written.error());
  }
};

// Replies chosen by path, each exercising one framing rule through the reply writer.
void stub(Seen& seen, http::Request& request, http::ReplyTransport& transport) {
  // Noted before any reply is chosen, so the list gives the order in which requests reached the
  // handler.
  seen.note_target(request.target);
  web::Context ctx(request, transport);
  web::ReplyWriter& reply = ctx.reply();
  const std::string& path = request.path;
  // The prefix is six characters long: "/size/2048" leaves "2048" and gives 2048 bytes of 'x'.
  // std::stoul throws when no digits follow, so a test must give a number.
  if (path.starts_with("/size/")) {
    reply.header().set("Content-Type", "text/plain");
    (void)reply.write_body(std::string(std::stoul(path.substr(6)), 'x'));
  } else if (path == "/pieces") {
    // The first 1500 bytes fit in the 2048 the writer can hold back; the second write takes the
    // total to 3000 and forces chunking. The held bytes and the second write leave as one chunk,
    // and the last 10 bytes as another.
    reply.header().set("Content-Type", "text/plain");
    (void)reply.write_body(std::string(1500, 'a'));
    (void)reply.write_body(std::string(1500, 'b'));
    (void)reply.write_body(std::string(10, 'c'));
  } else if (path == "/json") {
    (void)reply.write_body(R"({"a": 1})");
  } else if (path == "/not-modified") {
    // Set so that its removal from a 304 can be seen; X-Kept shows that other fields survive.
    reply.header().set("Content-Type", "application/json; charset=utf-8");
    reply.header().set("X-Kept", "yes");
    reply.set_status(304);
    seen.note_write(reply.write_body("refused"));
  } else if (path == "/no-content") {
    reply.set_status(204);
    seen.note_write(reply.write_body("refused"));
  } else if (path == "/snapshot") {
    // send_header_now fixes the set of fields, so X-After is lost. The header itself still waits
    // for the body: the expected reply has a sniffed type and a length of 2, known only after the
    // write.
    reply.header().set("X-Before", "1");
    reply.send_header_now();
    reply.header().set("X-After", "2");
    (void)reply.write_body("ok");
  } else if (path == "/status/299") {
    reply.set_status(299);
    reply.send_header_now();
  } else if (path == "/ends") {
    // One space parts the two addresses; the test that reads this body relies on it to find where
    // the peer begins.
    reply.header().set("Content-Type", "text/plain");
    (void)reply.write_body(request.local + " " + request.peer);
  }
  // Any other path: the reply is never started, so the server sends an empty 200.
}

class ServerReplyTest : public ::testing::Test {
 protected:
  // The handler holds its own shared_ptr to the log, so the log lives as long as the handler can
  // run. Each test gets a new fixture, hence a new server and empty lists.
  void SetUp() override {
    server_ = std::make_unique<tally::testing::Serving>(
        [seen = seen_](http::Request& r, http::ReplyTransport& t) { stub(*seen, r, t); });
  }

  // Proves the connection is still usable and that nothing stray was sent before.
  static void expect_still_open(RawClient& client) {
    // Stray bytes after the previous reply, such as a body sent for HEAD, would be read here as
    // the start of the status line. A failed ASSERT returns from this helper only; the calling
    // test goes on to its next case.
    ASSERT_TRUE(client.send("GET /size/1 HTTP/1.1\r\nHost: a\r\n\r\n"));
    auto next = client.read_reply();
    ASSERT_TRUE(next) << client.error();
    EXPECT_EQ(next->status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(next->body, "x");
  }

  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::unique_ptr<tally::testing::Serving> server_;
};

TEST(ServerDate, FormatsImfFixdate) {
  struct Case {
    std::time_t t;
    const char* text;
  };
  const Case cases[] = {
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Exactly the length of the date, with no room for a terminating zero, so the string below is
    // built from sizeof out.
    char out[http::http_date_length];
    http::format_http_date(c.t, out);
    EXPECT_EQ(std::string(out, sizeof out), c.text);
  }
  // The current time has no fixed text to compare with, so only its form is checked.
  std::string now;
  http::append_http_date(now);
  EXPECT_TRUE(testing::is_imf_fixdate(now)) << now;
}

TEST_F(ServerReplyTest, FramesEachReplyExactly) {
  struct Case {
    const char* name;
    std::string request;
    // Tells the client to expect no body, whatever length or chunking the header announces.
    bool head;
    std::string expected;  // Date masked
    bool stays_open;
  };
  const std::string get = " HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string x2048(2048, 'x');
  const std::string x2049(2049, 'x');
  // Sizes in chunk headers are hexadecimal: 2049 is 801, 3000 is bb8 and 10 is a. The expected
  // order is the handler's own fields, then Connection or Transfer-Encoding, then Date, then
  // Content-Length. HTTP/1.0 has no chunks, so a body over 2048 bytes can be ended only by the
  // close, even when keep-alive was asked for.
  const Case cases[] = {
      {"whole body of 2048 bytes gets Content-Length", "GET /size/2048" + get, false,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 2048\r\n\r\n" +
           x2048,
       true},
      {"2049 bytes are chunked for HTTP/1.1", "GET /size/2049" + get, false,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n"
       "Date: <date>\r\n\r\n801\r\n" +
           x2049 + "\r\n0\r\n\r\n",
       true},
      {"2049 bytes end with the close for HTTP/1.0", "GET /size/2049 HTTP/1.0\r\n\r\n", false,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\n\r\n" + x2049, false},
      {"writes after the overflow are chunks of their own", "GET /pieces" + get, false,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n"
       "Date: <date>\r\n\r\nbb8\r\n" +
           std::string(1500, 'a') + std::string(1500, 'b') + "\r\na\r\ncccccccccc\r\n0\r\n\r\n",
       true},
      {"empty body", "GET /size/0" + get, false,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n",
       true},
      {"reply never started", "GET /nothing" + get, false,
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n", true},
      {"JSON without a type sniffs as text", "GET /json" + get, false,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\n"
       "Content-Length: 8\r\n\r\n{\"a\": 1}",
       true},
      {"304 drops type and length", "GET /not-modified" + get, false,
       "HTTP/1.1 304 Not Modified\r\nX-Kept: yes\r\nDate: <date>\r\n\r\n", true},
      {"204 has no length", "GET /no-content" + get, false,
       "HTTP/1.1 204 No Content\r\nDate: <date>\r\n\r\n", true},
      {"fields set after the header went out stay out", "GET /snapshot" + get, false,
       "HTTP/1.1 200 OK\r\nX-Before: 1\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Date: <date>\r\nContent-Length: 2\r\n\r\nok",
       true},
      {"a code without a phrase", "GET /status/299" + get, false,
       "HTTP/1.1 299 status code 299\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n", true},
      {"HEAD gets the GET length and no body", "HEAD /size/10" + get, true,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 10\r\n\r\n",
       true},
      {"HEAD of a long body says chunked and sends nothing", "HEAD /size/4000" + get, true,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n"
       "Date: <date>\r\n\r\n",
       true},
      {"HTTP/1.1 asking to close", "GET /size/3 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       false,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\nDate: <date>\r\n"
       "Content-Length: 3\r\n\r\nxxx",
       false},
      {"close among other tokens",
       "GET /size/3 HTTP/1.1\r\nHost: a\r\nConnection: x, Close\r\n\r\n", false,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\nDate: <date>\r\n"
       "Content-Length: 3\r\n\r\nxxx",
       false},
      {"HTTP/1.0 closes by default", "GET /size/3 HTTP/1.0\r\n\r\n", false,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 3\r\n\r\nxxx",
       false},
      {"HTTP/1.0 asking for keep-alive", "GET /size/3 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       false,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: keep-alive\r\nDate: <date>\r\n"
       "Content-Length: 3\r\n\r\nxxx",
       true},
      {"HTTP/1.0 keep-alive with a long body still closes",
       "GET /size/2049 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\n\r\n" + x2049, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A connection for each case, since some cases end with the server closing it.
    RawClient client(server_->port());
    ASSERT_TRUE(client.connected()) << client.error();
    ASSERT_TRUE(client.send(c.request));
    auto reply = client.read_reply(c.head);
    ASSERT_TRUE(reply) << client.error();
    // Compares the raw bytes, chunk sizes included, not the decoded body.
    EXPECT_EQ(mask_date(reply->raw), c.expected);
    if (c.stays_open) {
      expect_still_open(client);
    } else {
      EXPECT_TRUE(client.wait_closed());
    }
  }
}

TEST_F(ServerReplyTest, BodyWritesRefusedForNoBodyStatuses) {
  RawClient client(server_->port());
  ASSERT_TRUE(
      client.send("GET /not-modified HTTP/1.1\r\nHost: a\r\n\r\n"
                  "GET /no-content HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(client.read_reply());
  ASSERT_TRUE(client.read_reply());
  std::lock_guard lock(seen_->mu);
  const std::string refused = "http: the reply's status allows no body";
  // Both the 304 and the 204 must refuse, with the same text; a third write or an accepted one
  // would also fail this.
  EXPECT_EQ(seen_->write_errors, (std::vector<std::string>{refused, refused}));
}

TEST_F(ServerReplyTest, PipelinedRequestsAreAnsweredInOrder) {
  RawClient client(server_->port());
  ASSERT_TRUE(
      client.send("GET /size/1 HTTP/1.1\r\nHost: a\r\n\r\n"
                  "HEAD /size/5 HTTP/1.1\r\nHost: a\r\n\r\n"
                  "GET /json HTTP/1.1\r\nHost: a\r\n\r\n"
                  "GET /size/2049 HTTP/1.1\r\nHost: a\r\n\r\n"
                  "GET /size/2 HTTP/1.1\r\nHost: a\r\n\r\n"));
  // Mixes the framings on one connection: an error in where one reply ends would spoil the next.
  // The HEAD reply announces 5 bytes and carries none, and the 2049-byte reply is chunked, so it
  // has no length.
  const struct {
    bool head;
    const char* content_length;
    std::string body;
  } expected[] = {{false, "1", "x"},
                  {true, "5", ""},
                  {false, "8", R"({"a": 1})"},
                  {false, nullptr, std::string(2049, 'x')},
                  {false, "2", "xx"}};
  for (const auto& e : expected) {
    auto reply = client.read_reply(e.head);
    ASSERT_TRUE(reply) << client.error();
    const std::string* length = reply->field("Content-Length");
    // "none" stands for a missing field on both sides, so an absent length matches only an
    // expected absence.
    EXPECT_EQ(length ? *length : "none", e.content_length ? e.content_length : "none");
    EXPECT_EQ(reply->body, e.body);
  }
  std::lock_guard lock(seen_->mu);
  EXPECT_EQ(seen_->targets,
            (std::vector<std::string>{"/size/1", "/size/5", "/json", "/size/2049", "/size/2"}));
}

TEST_F(ServerReplyTest, RequestCarriesBothEndsOfTheConnection) {
  RawClient client(server_->port());
  ASSERT_TRUE(client.send("GET /ends HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto reply = client.read_reply();
  ASSERT_TRUE(reply) << client.error();
  const std::string local = "127.0.0.1:" + std::to_string(server_->port());
  // Asserted, not just expected, because the substr below needs a body at least that long.
  ASSERT_TRUE(reply->body.starts_with(local + " 127.0.0.1:")) << reply->body;
  // What follows the local address and the space is the peer; it must not be the server's own
  // address given twice.
  EXPECT_NE(reply->body.substr(local.size() + 1), local);
}

TEST_F(ServerReplyTest, ConnectionsAreServedIndependently) {
  // A connection stuck in the middle of a head must not hold up another one.
  RawClient slow(server_->port());
  // Cuts the field name Host in two, so the server must also join a head that arrives in pieces.
  ASSERT_TRUE(slow.send("GET /size/4 HTTP/1.1\r\nHo"));
  RawClient quick(server_->port());
  ASSERT_TRUE(quick.send("GET /size/2 HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto first = quick.read_reply();
  ASSERT_TRUE(first) << quick.error();
  EXPECT_EQ(first->body, "xx");
  ASSERT_TRUE(slow.send("st: a\r\n\r\n"));
  auto second = slow.read_reply();
  ASSERT_TRUE(second) << slow.error();
  EXPECT_EQ(second->body, "xxxx");
}

TEST_F(ServerReplyTest, SemicolonInQueryIsServedWithAWarning) {
  ::testing::internal::CaptureStderr();
  RawClient client(server_->port());
  ASSERT_TRUE(client.send("GET /size/1?a=1;b=2 HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto reply = client.read_reply();
  // Taken before the reply is checked, so that stderr is restored even when no reply came.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reply) << client.error();
  EXPECT_EQ(reply->body, "x");
  const std::string text =
      "http: URL query contains semicolon, which is no longer a supported separator; parts of "
      "the query may be stripped when parsed; see README.md, section Notes\n";
  // A 20-character prefix that changes from run to run, then the fixed text. The exact size rules
  // out a second line and keeps substr(20) within range; of the prefix, only the slash at index 4
  // and the closing space at index 19 are checked.
  ASSERT_EQ(err.size(), 20 + text.size()) << err;
  EXPECT_EQ(err.substr(20), text);
  EXPECT_EQ(err[4], '/');
  EXPECT_EQ(err[19], ' ');
}

}  // namespace
}  // namespace tally::server

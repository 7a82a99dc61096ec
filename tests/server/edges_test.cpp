// The protocol's edges: refused heads, expectations, OPTIONS *, unread and malformed
// bodies, request smuggling, clients that vanish, and listening failures.
#include <gtest/gtest.h>

#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "http/body_reader.hpp"
#include "http/parser.hpp"
#include "server/server.hpp"
#include "support/raw_client.hpp"
#include "support/serving.hpp"
#include "web/context.hpp"

namespace tally::server {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::mask_date;
using testing::RawClient;

// Record shared by the handler, which runs on the server's side, and the test thread. Every access
// to the lists and the counter goes through mu.
struct Seen {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> targets;
  std::vector<std::string> failures = {};  // read or write failures the handler met
  int finished = 0;

  void note_target(const std::string& target) {
    std::lock_guard lock(mu);
    targets.push_back(target);
  }
  void note_failure(std::string text) {
    std::lock_guard lock(mu);
    failures.push_back(std::move(text));
  }
  // Called last in the handler, so whoever sees the new count also sees the targets and failures
  // noted before it.
  void note_finished() {
    std::lock_guard lock(mu);
    ++finished;
    changed.notify_all();
  }
};

// Reads until the body reports 0 bytes, which marks its end. On an error the part already read is
// dropped and only the error text is returned.
std::expected<std::string, std::string> read_all(http::BodyReader& body) {
  std::string all;
  char chunk[4096];
  for (;;) {
    auto got = body.read(chunk, sizeof chunk);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return all;
    all.append(chunk, *got);
  }
}

// The handler behind most of these tests. The path picks its behaviour: /echo reads the body and
// sends it back, /endless writes until the client is gone, and anything else replies without
// touching the body. The target is noted first, so it is on record before any reply can reach the
// client.
void stub(Seen& seen, http::Request& request, http::ReplyTransport& transport) {
  seen.note_target(request.target);
  web::Context ctx(request, transport);
  web::ReplyWriter& reply = ctx.reply();
  reply.header().set("Content-Type", "text/plain");
  if (request.path == "/echo") {
    // This first read is what prompts the interim 100 reply for a client that asked for one.
    auto body = read_all(*request.body);
    if (!body) seen.note_failure(body.error());
    (void)reply.write_body(body ? *body : "handler reply");
  } else if (request.path == "/endless") {
    // Far more than socket buffers hold, so a vanished client makes a write fail.
    const std::string piece(64 * 1024, 'e');
    // 4096 pieces of 64 KiB make 256 MiB. The loop stops at the first failed write, so a vanished
    // client leaves exactly one failure.
    for (int i = 0; i < 4096; ++i) {
      auto written = reply.write_body(piece);
      if (!written) {
        seen.note_failure(written.error());
        break;
      }
    }
  } else {
    (void)reply.write_body("ignored");
  }
  seen.note_finished();
}

const std::string refusal_fields =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

// The status text serves as the body too: refusal("400 Bad Request") starts with "HTTP/1.1 400 Bad
// Request" and ends with "400 Bad Request" after the blank line.
std::string refusal(const std::string& text) { return "HTTP/1.1 " + text + refusal_fields + text; }

class ServerEdgesTest : public ::testing::Test {
 protected:
  void SetUp() override { restart(); }
  // A new server with nothing seen yet, so that what one case leaves behind (targets,
  // failures, a connection still open) does not reach the next.
  void restart() {
    // The old server goes before its record is replaced. The handler holds its own shared_ptr to
    // the record, so that record lives as long as the handler does.
    server_.reset();
    seen_ = std::make_shared<Seen>();
    server_ = std::make_unique<tally::testing::Serving>(
        [seen = seen_](http::Request& r, http::ReplyTransport& t) { stub(*seen, r, t); });
  }

  // Returns a copy made under the lock, so the caller can compare it while the server keeps
  // running.
  std::vector<std::string> targets() {
    std::lock_guard lock(seen_->mu);
    return seen_->targets;
  }
  std::vector<std::string> failures() {
    std::lock_guard lock(seen_->mu);
    return seen_->failures;
  }
  // Waits at most 5 s and returns false if the count was not reached, so a stuck handler fails the
  // test instead of hanging it.
  bool wait_finished(int count) {
    std::unique_lock lock(seen_->mu);
    return seen_->changed.wait_for(lock, 5s, [&] { return seen_->finished >= count; });
  }
  // Proves that a connection is still usable by sending one more request on it. A failed ASSERT
  // leaves only this helper, not the test that called it.
  void expect_served(RawClient& client) {
    ASSERT_TRUE(client.send("GET /next HTTP/1.1\r\nHost: a\r\n\r\n"));
    auto reply = client.read_reply();
    ASSERT_TRUE(reply) << client.error();
    EXPECT_EQ(reply->body, "ignored");
  }

  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::unique_ptr<tally::testing::Serving> server_;
};

TEST_F(ServerEdgesTest, RefusedHeadsGetExactReplyAndClose) {
  struct Case {
    const char* name;
    std::string request;
    std::string expected;
  };
  const std::string bad = refusal("400 Bad Request");
  const std::string h = "Host: a\r\n";
  // Requests holding a NUL byte are written with the s suffix; converted from a plain literal,
  // they would end at that byte.
  const Case cases[] = {
      {"major version 3", "GET / HTTP/3.0\r\n" + h + "\r\n",
       refusal("505 HTTP Version Not Supported: unsupported protocol version")},
      {"missing Host", "GET / HTTP/1.1\r\n\r\n",
       refusal("400 Bad Request: missing required Host header")},
      {"two Host fields", "GET / HTTP/1.1\r\n" + h + h + "\r\n",
       refusal("400 Bad Request: too many Host headers")},
      {"gzip coding", "POST / HTTP/1.1\r\n" + h + "Transfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 501 Not Implemented" + refusal_fields + "Unsupported transfer encoding"},
      {"chunked then gzip", "POST / HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked, gzip\r\n\r\n",
       "HTTP/1.1 501 Not Implemented" + refusal_fields + "Unsupported transfer encoding"},
      {"length and chunked",
       "POST / HTTP/1.1\r\n" + h + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc",
       bad},
      {"two different lengths",
       "POST / HTTP/1.1\r\n" + h + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", bad},
      {"signed length", "POST / HTTP/1.1\r\n" + h + "Content-Length: -1\r\n\r\n", bad},
      {"hex length", "POST / HTTP/1.1\r\n" + h + "Content-Length: 0x3\r\n\r\nabc", bad},
      {"blank inside length", "POST / HTTP/1.1\r\n" + h + "Content-Length: 1 2\r\n\r\n", bad},
      {"chunked on HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       bad},
      {"folded field", "GET / HTTP/1.1\r\n" + h + "X-A: 1\r\n 2\r\n\r\n", bad},
      {"bare CR", "GET / HTTP/1.1\r\n" + h + "X-A: 1\r2\r\n\r\n", bad},
      {"blank before colon", "GET / HTTP/1.1\r\n" + h + "X-A : 1\r\n\r\n", bad},
      {"NUL in a value", "GET / HTTP/1.1\r\nHost: a\r\nX-A: 1\0 2\r\n\r\n"s, bad},
      {"bad version digits", "GET / HTTP/1.32\r\n" + h + "\r\n", bad},
      {"not HTTP at all", "\x16\x03\x01\x02\x00\x01\xfc\x03\x03\r\n\r\n"s, bad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A connection per case, since each refusal closes the one it was sent on.
    RawClient client(server_->port());
    ASSERT_TRUE(client.send(c.request));
    auto reply = client.read_reply();
    ASSERT_TRUE(reply) << client.error();
    // Compared without masking a date, because these refusals carry no Date field.
    EXPECT_EQ(reply->raw, c.expected);
    EXPECT_TRUE(reply->close_delimited);
  }
  // Checked once after all cases: not one of the refused requests may have reached the handler.
  EXPECT_TRUE(targets().empty());
}

TEST_F(ServerEdgesTest, HeadLimitIsExact) {
  // Pads one field so that the whole head, final blank line included, has the given size. The
  // prefix is 37 bytes and the two closing line ends are 4, so a size of 100 takes 59 padding
  // letters. A size below 41 would wrap the unsigned subtraction.
  auto head_of_size = [](std::size_t size) {
    std::string prefix = "GET /limit HTTP/1.1\r\nHost: a\r\nX-Pad: ";
    return prefix + std::string(size - prefix.size() - 4, 'p') + "\r\n\r\n";
  };
  {
    RawClient client(server_->port());
    ASSERT_TRUE(client.send(head_of_size(http::max_head_bytes)));
    auto reply = client.read_reply();
    ASSERT_TRUE(reply) << client.error();
    EXPECT_EQ(reply->status, 200);
  }
  {
    RawClient client(server_->port());
    // One byte over the limit is enough for a refusal.
    ASSERT_TRUE(client.send(head_of_size(http::max_head_bytes + 1)));
    auto reply = client.read_reply();
    ASSERT_TRUE(reply) << client.error();
    EXPECT_EQ(reply->raw, refusal("431 Request Header Fields Too Large"));
    EXPECT_TRUE(reply->close_delimited);
  }
  EXPECT_EQ(targets(), std::vector<std::string>{"/limit"});
}

// One exchange on a server of its own: what the client sends, what comes back, and what
// the handler saw. Every case names its reply and its targets; the members with a
// default are those most cases leave out.
struct Exchange {
  const char* name;
  std::string request;
  // The exact interim reply the request must get first, and what is sent after it.
  std::string interim = "";
  std::string after_interim = "";
  // The server may close before taking the whole request; a failed send is expected then.
  bool send_may_fail = false;
  // The reply is everything the server sends until it closes, not one framed reply.
  bool until_close = false;
  // The reply's exact bytes, Date masked; "" where only its status and body are known.
  std::string reply;
  // 0 means the status is not checked by itself; likewise an empty body below is not compared.
  int status = 0;
  std::string body = "";
  // After the reply: the connection closes, or serves a GET /next, or neither is asked.
  enum class Then { nothing, closes, serves_next } then = Then::nothing;
  std::vector<std::string> targets;        // every target the handler was called for
  std::vector<std::string> failures = {};  // read and write failures the handler met
};

TEST_F(ServerEdgesTest, ExpectationsOptionsStarAndBodiesOnTheWire) {
  using Then = Exchange::Then;
  // Encodes size bytes in chunks of up to 10000, each led by its length in hex. 102400 bytes
  // become ten chunks marked 2710, one of 2400 bytes marked 960, and the closing zero chunk.
  auto chunked = [](std::size_t size) {
    std::string out;
    for (std::size_t left = size; left > 0;) {
      std::size_t n = std::min<std::size_t>(left, 10000);
      out += fmt::format("{:x}", n) + "\r\n" + std::string(n, 'c') + "\r\n";
      left -= n;
    }
    return out + "0\r\n\r\n";
  };
  const std::string ignore = "POST /ignore HTTP/1.1\r\nHost: a\r\n";
  const std::string ignored = "Date: <date>\r\nContent-Length: 7\r\n\r\nignored";
  const std::string kept = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + ignored;
  const std::string closed =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n" + ignored;
  // A second request placed where only one reading of the body's length would see it. If the
  // server took it for a request, "/hidden" would show up among the targets.
  const std::string hidden = "GET /hidden HTTP/1.1\r\nHost: a\r\n\r\n";
  // The smuggled cases give both a length and chunked coding, which disagree about where the body
  // ends. In the first, the length is 5 + 33 = 38: the 5 bytes of the zero chunk plus the hidden
  // request, so by length it is body and by chunks it is a new request. The expected answer is a
  // refusal, with no target seen.
  const Exchange cases[] = {
      {.name = "unknown expectation is refused",
       .request =
           "POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 200-ok\r\nContent-Length: 3\r\n\r\nabc",
       .reply = "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: <date>\r\n"
                "Content-Length: 0\r\n\r\n",
       .then = Then::closes,
       .targets = {}},
      {.name = "100 Continue is sent when the handler first reads",
       .request =
           "POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-Continue\r\nContent-Length: 5\r\n\r\n",
       .interim = "HTTP/1.1 100 Continue\r\n\r\n",
       .after_interim = "hello",
       .reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\n"
                "Content-Length: 5\r\n\r\nhello",
       .then = Then::serves_next,
       .targets = {"/echo", "/next"}},
      // The body may never come, so the connection cannot be reused.
      {.name = "100 Continue is not sent when the handler does not read",
       .request = ignore + "Expect: 100-continue\r\nContent-Length: 5\r\n\r\n",
       .reply = closed,
       .then = Then::closes,
       .targets = {"/ignore"}},
      {.name = "100-continue is ignored for HTTP/1.0",
       .request = "POST /echo HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello",
       .reply = "",
       .status = 200,
       .body = "hello",
       .targets = {"/echo"}},
      // Its body is discarded, not taken for a request.
      {.name = "OPTIONS * is answered by the server",
       .request = "OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nbody",
       .reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n",
       .then = Then::serves_next,
       .targets = {"/next"}},
      {.name = "unread 100 KiB by length is discarded",
       .request = ignore + "Content-Length: 102400\r\n\r\n" + std::string(102400, 'b'),
       .send_may_fail = true,
       .reply = kept,
       .then = Then::serves_next,
       .targets = {"/ignore", "/next"}},
      {.name = "unread 300 KiB by length closes",
       .request = ignore + "Content-Length: 307200\r\n\r\n" + std::string(307200, 'b'),
       .send_may_fail = true,
       .reply = closed,
       .then = Then::closes,
       .targets = {"/ignore"}},
      {.name = "unread 100 KiB chunked is discarded",
       .request = ignore + "Transfer-Encoding: chunked\r\n\r\n" + chunked(102400),
       .send_may_fail = true,
       .reply = kept,
       .then = Then::serves_next,
       .targets = {"/ignore", "/next"}},
      {.name = "unread 300 KiB chunked closes",
       .request = ignore + "Transfer-Encoding: chunked\r\n\r\n" + chunked(307200),
       .send_may_fail = true,
       .reply = closed,
       .then = Then::closes,
       .targets = {"/ignore"}},
      {.name = "chunked body is decoded for the handler",
       .request = "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n",
       .reply = "",
       .body = "hello world",
       .then = Then::serves_next,
       .targets = {"/echo", "/next"}},
      // The request after the broken body is never served.
      {.name = "malformed chunked body replaces the reply with a refusal",
       .request = "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "5\r\nhello\r\nzz\r\n\r\nGET /next HTTP/1.1\r\nHost: a\r\n\r\n",
       .until_close = true,
       .reply = refusal("400 Bad Request"),
       .targets = {"/echo"},
       .failures = {"malformed chunked encoding"}},
      {.name = "smuggled: length then chunked",
       .request = ignore + "Content-Length: " + std::to_string(5 + hidden.size()) +
                  "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + hidden,
       .until_close = true,
       .reply = refusal("400 Bad Request"),
       .targets = {}},
      {.name = "smuggled: chunked then length",
       .request =
           ignore + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n" + hidden,
       .until_close = true,
       .reply = refusal("400 Bad Request"),
       .targets = {}},
  };
  for (const Exchange& c : cases) {
    SCOPED_TRACE(c.name);
    // The target lists are compared whole, so each case needs an empty record.
    restart();
    RawClient client(server_->port());
    const bool sent = client.send(c.request);
    if (!c.send_may_fail) {
      ASSERT_TRUE(sent) << client.error();
    }
    if (!c.interim.empty()) {
      auto interim = client.read_reply();
      ASSERT_TRUE(interim) << client.error();
      EXPECT_EQ(interim->raw, c.interim);
      // The body goes out only after the interim reply has arrived, as a client that waits for
      // permission would do it.
      ASSERT_TRUE(client.send(c.after_interim)) << client.error();
    }
    if (c.until_close) {
      // Reading up to the close shows that nothing follows the refusal, such as an answer to a
      // request queued behind the broken body.
      auto all = client.read_until_close();
      ASSERT_TRUE(all) << client.error();
      EXPECT_EQ(mask_date(*all), c.reply);
    } else {
      auto reply = client.read_reply();
      ASSERT_TRUE(reply) << client.error();
      if (!c.reply.empty()) {
        EXPECT_EQ(mask_date(reply->raw), c.reply);
      }
      if (c.status != 0) {
        EXPECT_EQ(reply->status, c.status);
      }
      if (!c.body.empty()) {
        EXPECT_EQ(reply->body, c.body);
      }
    }
    if (c.then == Then::closes) {
      EXPECT_TRUE(client.wait_closed());
    }
    // Uses the same connection on purpose: leftover body bytes would be parsed as the start of
    // this request and spoil its reply.
    if (c.then == Then::serves_next) expect_served(client);
    // Must come after expect_served, whose own request adds "/next" to the list.
    EXPECT_EQ(targets(), c.targets);
    EXPECT_EQ(failures(), c.failures);
  }
}

TEST_F(ServerEdgesTest, ClientVanishingMidReplyDoesNotStopTheServer) {
  {
    RawClient client(server_->port());
    ASSERT_TRUE(client.send("GET /endless HTTP/1.1\r\nHost: a\r\n\r\n"));
    // Enough of the reply has arrived to show that the handler is in the middle of writing when
    // the client aborts.
    ASSERT_TRUE(client.read_at_least(100000)) << client.error();
    client.abort();
  }
  // The failure is noted by the handler in its own time, so the record is read only once the
  // handler has finished.
  ASSERT_TRUE(wait_finished(1));
  auto seen = failures();
  ASSERT_EQ(seen.size(), 1u);
  // Only the server's port is known here; the client's port was picked by the system, so the text
  // is matched at its two ends.
  const std::string prefix =
      "write tcp 127.0.0.1:" + std::to_string(server_->port()) + "->127.0.0.1:";
  EXPECT_TRUE(seen[0].starts_with(prefix)) << seen[0];
  // Which of the two errors the write meets depends on timing, so both are accepted.
  EXPECT_TRUE(seen[0].ends_with(": write: broken pipe") ||
              seen[0].ends_with(": write: connection reset by peer"))
      << seen[0];
  RawClient next(server_->port());
  expect_served(next);
}

TEST(ServerListen, FailuresGiveTheirText) {
  // Port 0 lets the system choose a free port; port() then gives the one that was bound, for the
  // second server to collide with.
  Server first("127.0.0.1:0", [](http::Request&, http::ReplyTransport&) {});
  ASSERT_TRUE(first.listen());
  const std::string port = std::to_string(first.port());
  Server second("127.0.0.1:" + port, [](http::Request&, http::ReplyTransport&) {});
  auto taken = second.listen();
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "listen tcp 127.0.0.1:" + port + ": bind: address already in use");

  // The .invalid domain is reserved and never resolves. What follows the prefix depends on the
  // resolver, so it is not compared.
  Server unknown("no-such-host.invalid:80", [](http::Request&, http::ReplyTransport&) {});
  auto lookup = unknown.listen();
  ASSERT_FALSE(lookup);
  EXPECT_TRUE(lookup.error().starts_with("listen tcp: lookup no-such-host.invalid: "))
      << lookup.error();
}

TEST(ServerListen, LocalhostBindsIpv4AndCloseEndsServing) {
  Server server("localhost:0", [](http::Request&, http::ReplyTransport&) {});
  auto listening = server.listen();
  ASSERT_TRUE(listening) << listening.error();
  std::string ended;
  // serve() blocks until the listener is closed, so it needs a thread of its own.
  std::thread serving([&] { ended = server.serve(); });
  {
    RawClient client(server.port());  // connects to 127.0.0.1
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    auto reply = client.read_reply();
    ASSERT_TRUE(reply) << client.error();
    EXPECT_EQ(reply->status, 200);
  }
  server.close();
  // The join comes before reading ended, which the serving thread writes without a lock.
  serving.join();
  EXPECT_EQ(ended, "accept tcp 127.0.0.1:" + std::to_string(server.port()) + ": listener closed");
}

// Without /etc/hosts, as on a bare root, a resolver knows no "localhost"; the name is
// the loopback address all the same. The child hides the file in a mount namespace of
// its own, which needs root.
TEST(ServerListen, LocalhostNeedsNoResolver) {
  if (geteuid() != 0) GTEST_SKIP() << "hiding /etc/hosts in a mount namespace needs root";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit only, so it does not go on running the remaining tests or the
  // parent's exit handlers. Its status is 0 when listening worked, 1 when it failed and 2 when
  // /etc/hosts could not be hidden.
  if (child == 0) {
    char empty[] = "/tmp/tally-no-hosts-XXXXXX";
    if (mkstemp(empty) < 0) _exit(2);
    // The order matters: first a separate namespace, then private propagation for all mounts, and
    // only then the bind mount. Without the private step, the empty hosts file could spread to the
    // rest of the system.
    const bool hidden = unshare(CLONE_NEWNS) == 0 &&
                        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                        mount(empty, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
    // The bind mount keeps the file's inode; its name goes whether the mount was made or not.
    unlink(empty);
    if (!hidden) _exit(2);
    Server server("localhost:0", [](http::Request&, http::ReplyTransport&) {});
    auto listening = server.listen();
    _exit(listening ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Status 2 says nothing about the server, so the test is skipped rather than failed.
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no mount namespace could be made";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "listen on localhost asked the resolver";
}

// Reads from fd until `lines` line feeds have arrived or 5 s pass.
std::string read_lines(int fd, int lines) {
  std::string text;
  // 50 polls of at most 100 ms bound the wait to about 5 s. A poll that returns early with data
  // still uses up a turn.
  for (int polls = 0; polls < 50 && std::count(text.begin(), text.end(), '\n') < lines; ++polls) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char chunk[512];
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got > 0) text.append(chunk, static_cast<std::size_t>(got));
  }
  return text;
}

// Runs in a child process: lowers the descriptor limit so that accept() fails, reads the
// server's lines from a pipe standing in for standard error, then lifts the limit and
// expects the waiting client to be served. Exits 0 when everything matched.
[[noreturn]] void run_out_of_descriptors() {
  int lines[2];
  if (pipe(lines) != 0) _exit(2);
  // Keeps the real standard error reachable for the final report, since descriptor 2 becomes the
  // pipe on the next line.
  const int real_stderr = dup(2);
  dup2(lines[1], 2);
  Server server("127.0.0.1:0",
                [](http::Request&, http::ReplyTransport& t) { t.start(200, http::Headers{}); });
  if (!server.listen()) _exit(3);
  // The client needs a descriptor too, so it connects before the limit drops. The listening socket
  // queues the connection although nobody accepts it yet.
  RawClient client(server.port());
  if (!client.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n")) _exit(4);

  // The thread exists and runs before the limit drops: creating threads may need
  // descriptors, and so does UBSan's check of the thread's start routine, which probes
  // memory through a pipe.
  std::atomic<bool> go{false};
  std::atomic<bool> started{false};
  // The thread reports that it runs, then sleeps until go changes from false, so serve() makes its
  // first accept under the lowered limit.
  std::thread serving([&] {
    started = true;
    started.notify_one();
    go.wait(false);
    server.serve();
  });
  // Detached because serve() is not made to return here; _exit ends the thread together with the
  // process.
  serving.detach();
  started.wait(false);
  // dup returns the lowest free number. If that is 9, descriptors 0 to 8 are all taken, and a
  // limit of 9 allows only those, so the next accept fails.
  const int lowest_free = dup(0);
  ::close(lowest_free);
  rlimit normal{};
  getrlimit(RLIMIT_NOFILE, &normal);
  // Only the soft limit is lowered; the hard limit stays, which lets the process raise it again.
  rlimit starved = normal;
  starved.rlim_cur = static_cast<rlim_t>(lowest_free);
  setrlimit(RLIMIT_NOFILE, &starved);
  go = true;
  go.notify_one();
  // The limit stays low until two reports have come in, since it takes two to show that the delay
  // grows from 5 ms to 10 ms.
  const std::string seen = read_lines(lines[0], 2);
  setrlimit(RLIMIT_NOFILE, &normal);
  // The waiting client gets its reply only if the server kept retrying after the failures.
  auto reply = client.read_reply();

  const std::string failure =
      "http: Accept error: accept tcp 127.0.0.1:" + std::to_string(server.port()) +
      ": accept: too many open files; retrying in ";
  const std::string expected = failure + "5ms\n" + failure + "10ms\n";
  // Drops the stamp from each line, as its time cannot be predicted. "2024/05/06 07:08:09 " has 10
  // + 1 + 8 + 1 = 20 characters.
  std::string without_times;
  for (std::size_t at = 0; at < seen.size();) {
    std::size_t end = seen.find('\n', at);
    // An unfinished or too short line ends the loop; without this, end - at - 20 could wrap
    // around.
    if (end == std::string::npos || end - at < 20) break;
    without_times += seen.substr(at + 20, end + 1 - at - 20);
    at = end + 1;
  }
  const bool ok = without_times == expected && reply && reply->status == 200;
  if (!ok) {
    std::string report = "lines seen:\n" + seen + "served: " + (reply ? "yes" : client.error());
    (void)!write(real_stderr, report.data(), report.size());
  }
  _exit(ok ? 0 : 1);
}

TEST(ServerAcceptDeathTest, RunningOutOfDescriptorsIsReportedAndRetried) {
  // This style starts the child by running the test binary afresh, so it does not inherit the
  // state of threads from earlier tests. The descriptor limit and the replaced standard error are
  // confined to that child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The empty pattern matches any output; the exit status alone decides.
  EXPECT_EXIT(run_out_of_descriptors(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tally::server

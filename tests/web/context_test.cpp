// The request context and reply writer: chain position, stop, the header snapshot, the
// status rules and the client address.
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/mode.hpp"
#include "support/capture_fd.hpp"
#include "web/context.hpp"

namespace tally::web {
namespace {

// Takes the place of the connection and records what the reply writer hands over. The starts
// counter exposes a header sent twice, and snapshot is a copy, so fields set after start() do not
// show up in it.
struct RecordingTransport : http::ReplyTransport {
  int starts = 0;
  int status = 0;
  http::Headers snapshot;
  std::string body;
  bool fail_writes = false;

  void start(int code, const http::Headers& fields) override {
    ++starts;
    status = code;
    snapshot = fields;
  }
  std::expected<std::size_t, std::string> write(std::string_view bytes) override {
    // Fails before body is touched, while start() still succeeds: the header goes out and the
    // first body write is what breaks.
    if (fail_writes) return std::unexpected(std::string("write: broken pipe"));
    body += bytes;
    return bytes.size();
  }
};

std::string capture_stdout(const std::function<void()>& f) {
  return testing::capture_fd(STDOUT_FILENO, f);
}

TEST(ReplyWriter, HeaderGoesOutOnceWithTheFieldsPresentThen) {
  RecordingTransport transport;
  ReplyWriter reply(transport);
  // -1 means that the header has not gone out yet; once it has, size() counts body bytes from 0.
  EXPECT_EQ(reply.size(), -1);
  reply.header().set("Content-Type", "a");
  reply.set_status(201);
  ASSERT_TRUE(reply.write_body("abc"));
  reply.header().set("X-Late", "b");  // after the header went out: no effect
  // The first write_body already sent the header, so this call must do nothing; starts stays at 1.
  reply.send_header_now();
  ASSERT_TRUE(reply.write_body("de"));

  EXPECT_EQ(transport.starts, 1);
  EXPECT_EQ(transport.status, 201);
  // Fatal on a mismatch, because the next line indexes the first field.
  ASSERT_EQ(transport.snapshot.fields().size(), 1u);
  EXPECT_EQ(transport.snapshot.fields()[0].name, "Content-Type");
  EXPECT_EQ(transport.body, "abcde");
  EXPECT_EQ(reply.size(), 5);
}

TEST(ReplyWriter, StatusChangesOnlyBeforeTheHeaderAndWarnsAfter) {
  // The warning is printed in debug mode only. The mode is shared by the whole process, and this
  // test leaves it at release.
  log::set_mode(log::Mode::debug);
  RecordingTransport transport;
  ReplyWriter reply(transport);
  // 0 and -5 are ignored and 404 replaces the default 200. The final 404 comes after the header
  // but equals the current status, so it stays silent too.
  std::string quiet = capture_stdout([&] {
    reply.set_status(0);
    reply.set_status(-5);
    reply.set_status(200);  // equal: ignored, no warning even after sending
    reply.set_status(404);
    reply.send_header_now();
    reply.set_status(404);
  });
  EXPECT_EQ(quiet, "");
  EXPECT_EQ(transport.status, 404);

  std::string warned = capture_stdout([&] { reply.set_status(500); });
  EXPECT_EQ(warned,
            "[TALLY-debug] [WARNING] Headers were already written. Wanted to override status "
            "code 404 with 500\n");
  EXPECT_EQ(reply.status(), 404);

  // Same late change as above, 404 to 500, but release mode prints nothing.
  log::set_mode(log::Mode::release);
  EXPECT_EQ(capture_stdout([&] { reply.set_status(500); }), "");
}

TEST(ReplyWriter, WriteFailureIsReturned) {
  RecordingTransport transport;
  transport.fail_writes = true;
  ReplyWriter reply(transport);
  // write_body sends the header first, which moves size() from -1 to 0; the transport then refuses
  // the byte and its error text comes back unchanged.
  auto written = reply.write_body("x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "write: broken pipe");
  EXPECT_EQ(reply.size(), 0) << "the header went out, no body byte did";
}

// Handlers nest like calls: next() inside the outer handler runs the middle one and returns to it
// afterwards. Stopping keeps later handlers from starting but does not interrupt those already
// running, so both "middle after stop" and "outer out" are still traced.
TEST(Context, NextRunsTheChainAndStopEndsIt) {
  http::Request request;
  RecordingTransport transport;
  Context ctx(request, transport);
  std::vector<std::string> trace;
  Chain chain = {
      [&](Context& c) {
        trace.push_back("outer in");
        c.next();
        trace.push_back("outer out");
      },
      [&](Context& c) {
        trace.push_back("middle");
        // Also sends the header at once, with no body written: the transport sees one start with
        // 418.
        c.stop_with_status(418);
        trace.push_back("middle after stop");
      },
      [&](Context&) { trace.push_back("never"); },
  };
  ctx.set_chain(&chain);
  ctx.next();
  EXPECT_EQ(trace,
            (std::vector<std::string>{"outer in", "middle", "middle after stop", "outer out"}));
  EXPECT_TRUE(ctx.stopped());
  EXPECT_EQ(transport.starts, 1);
  EXPECT_EQ(transport.status, 418);
}

TEST(Context, RecordedErrorsKeepOrderAndKind) {
  http::Request request;
  RecordingTransport transport;
  Context ctx(request, transport);
  ctx.record_error("first");
  // record_error returns a reference to the stored entry, so the kind can be changed in place; an
  // entry left alone stays logged, as the first one shows.
  ctx.record_error("second").kind = ErrorKind::binding;
  ASSERT_EQ(ctx.errors().size(), 2u);
  EXPECT_EQ(ctx.errors()[0].text, "first");
  EXPECT_EQ(ctx.errors()[0].kind, ErrorKind::logged);
  EXPECT_EQ(ctx.errors()[1].kind, ErrorKind::binding);
}

TEST(Context, ClientAddressIsTheStandardFormOfAnIpHostOrEmpty) {
  struct Case {
    const char* peer;
    const char* address;
  };
  // Surrounding blanks, the port and IPv6 brackets are dropped, and the address is rewritten in
  // its shortest form: 2001:db8:0:0:0:0:0:1 becomes 2001:db8::1. A host name is not resolved; like
  // an empty peer, it gives "".
  const Case cases[] = {
      {"127.0.0.1:54321", "127.0.0.1"},
      {"  10.1.2.3:80 ", "10.1.2.3"},
      {"[::1]:8080", "::1"},
      {"[2001:db8:0:0:0:0:0:1]:1", "2001:db8::1"},
      {"localhost:80", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    http::Request request;
    request.peer = c.peer;
    RecordingTransport transport;
    Context ctx(request, transport);
    EXPECT_EQ(ctx.client_address(), c.address);
  }
}

}  // namespace
}  // namespace tally::web

// What bind and render leave with a worker's thread once a request is done: whatever one
// large request made a thread's buffers grow to would otherwise stay with the thread for
// good; and a request that suspends half-way keeps its buffers to itself.
#include "web/exchange.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/fiber.hpp"
#include "http/body_reader.hpp"

namespace tally::web {
namespace {

struct Note {
  std::string Name;
  std::int64_t Points = 0;
};

}  // namespace
}  // namespace tally::web

template <>
struct tally::json::Fields<tally::web::Note> {
  using R = tally::web::Note;
  static constexpr auto table = std::tuple{field("name", &R::Name), field("points", &R::Points)};
};

namespace tally::web {
namespace {

// A body handed out in pieces of at most 64 KiB, as a socket would.
class StringBody final : public http::BodyReader {
 public:
  explicit StringBody(std::string bytes) : bytes_(std::move(bytes)) {}
  std::expected<std::size_t, std::string> read(char* dst, std::size_t cap) override {
    const std::size_t n = std::min({cap, bytes_.size() - at_, std::size_t{64 * 1024}});
    std::memcpy(dst, bytes_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t at_ = 0;
};

// Counts the reply's bytes without keeping them.
struct CountingTransport final : http::ReplyTransport {
  int status = 0;
  std::size_t body_bytes = 0;
  void start(int code, const http::Headers&) override { status = code; }
  std::expected<std::size_t, std::string> write(std::string_view bytes) override {
    body_bytes += bytes.size();
    return bytes.size();
  }
};

// Serves one request the way the insert handlers do: bind, then echo the record.
CountingTransport bind_and_echo(std::string body) {
  StringBody reader(std::move(body));
  http::Request request;
  request.body = &reader;
  CountingTransport transport;
  Context ctx(request, transport);
  Note note;
  const bool bound = bind(ctx, note);
  render(ctx, bound ? 200 : 400, note);
  return transport;
}

// Runs serve on a thread of its own, as a connection's, and gives what that thread's
// buffers hold once it is done.
std::size_t kept_after(const std::function<void()>& serve) {
  std::size_t kept = 0;
  std::thread([&] {
    serve();
    kept = kept_exchange_bytes();
  }).join();
  return kept;
}

std::string nested(std::size_t levels) {
  return "{\"deep\":" + std::string(levels, '[') + std::string(levels, ']') + "}";
}

std::string many_numbers(std::size_t count) {
  std::string list = "{\"name\":\"x\",\"list\":[0";
  for (std::size_t i = 1; i < count; ++i) list += ",1";
  return list + "]}";
}

// The reply buffer was never shrunk and bind's document was trimmed only by its node
// count, so a 20 MB string or a 3 MB listing stayed with the thread.
TEST(Exchange, ThreadKeepsNoLargeBodyOrReplyAfterTheRequest) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::size_t min_reply;  // the echo must really have been large
  };
  const Case cases[] = {
      {"20 MB text in a good body",
       "{\"name\":\"" + std::string(20 << 20, 'n') + "\",\"points\":1}", 200, 20 << 20},
      {"4 MB text echoed in a 400",
       "{\"name\":\"" + std::string(4 << 20, 'n') + "\",\"points\":\"x\"}", 400, 4 << 20},
      {"deep nesting", nested(9'000), 200, 0},
      {"half a million nodes", many_numbers(500'000), 200, 0},
      {"cut off after 3 MB", "{\"name\":\"" + std::string(3 << 20, 'n'), 400, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingTransport reply;
    EXPECT_LE(kept_after([&] { reply = bind_and_echo(c.body); }), 3 * kept_buffer_bytes);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_GE(reply.body_bytes, c.min_reply);
  }
}

// Small requests still reuse the thread's buffers rather than allocating each time.
TEST(Exchange, SmallRequestsKeepTheirBuffers) {
  std::size_t first = 0;
  std::size_t second = 0;
  kept_after([&] {
    (void)bind_and_echo(R"({"name":"x","points":1})");
    first = kept_exchange_bytes();
    (void)bind_and_echo(R"({"name":"y","points":2})");
    second = kept_exchange_bytes();
  });
  EXPECT_GT(first, 0u);
  EXPECT_EQ(second, first);
}

// A body whose first half arrives at once and whose rest comes after its request has
// suspended, as a request on a fiber does while it waits for its client.
class SuspendingBody final : public http::BodyReader {
 public:
  SuspendingBody(std::string bytes, Fiber& fiber) : bytes_(std::move(bytes)), fiber_(fiber) {}
  std::expected<std::size_t, std::string> read(char* dst, std::size_t cap) override {
    if (at_ == bytes_.size() / 2 && !waited_) {
      waited_ = true;
      fiber_.suspend();
    }
    const std::size_t end = at_ < bytes_.size() / 2 ? bytes_.size() / 2 : bytes_.size();
    const std::size_t n = std::min(cap, end - at_);
    std::memcpy(dst, bytes_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string bytes_;
  Fiber& fiber_;
  std::size_t at_ = 0;
  bool waited_ = false;
};

// The thread's bind and body buffers were shared by whatever request ran on it: a
// second request served while the first waited for the rest of its body took the same
// buffer, and the first then bound (or wrote into) bytes that were no longer its own.
TEST(Exchange, RequestSuspendedMidBodyKeepsItsBuffersFromTheNextRequestOnItsThread) {
  const std::string first_name(6000, 'a');
  struct First {
    std::string body;
    Fiber* fiber = nullptr;
    Note note;
    int status = 0;
  } first;
  first.body = R"({"name":")" + first_name + R"(","points":7})";
  Fiber fiber(
      [](void* arg) {
        auto& f = *static_cast<First*>(arg);
        SuspendingBody reader(f.body, *f.fiber);
        http::Request request;
        request.body = &reader;
        CountingTransport transport;
        Context ctx(request, transport);
        f.status = bind(ctx, f.note) ? 200 : 400;
      },
      &first);
  first.fiber = &fiber;
  fiber.resume();
  ASSERT_FALSE(fiber.finished()) << "the first request did not wait for its body";

  const CountingTransport second =
      bind_and_echo(R"({"name":")" + std::string(9000, 'b') + R"(","points":9})");
  fiber.resume();
  ASSERT_TRUE(fiber.finished());
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(first.status, 200);
  EXPECT_TRUE(first.note.Name == first_name) << first.note.Name.substr(0, 40) << "...";
  EXPECT_EQ(first.note.Points, 7);
}

}  // namespace
}  // namespace tally::web

// Replies to clients that read slowly or not at all: what they leave in memory, and that
// a reply sent from a spill file reaches the client byte for byte as one sent from memory.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/reply_spill.hpp"
#include "server/server.hpp"
#include "support/capture_fd.hpp"
#include "support/loopback.hpp"
#include "support/process_counts.hpp"
#include "support/raw_client.hpp"
#include "support/serving.hpp"
#include "web/context.hpp"
#include "web/router.hpp"

namespace tally::server {
namespace {

using namespace std::chrono_literals;
using tally::testing::eventually;

// The size of a 20,000-row task listing.
constexpr std::size_t listing_bytes = 2'800'000;

// A client that asks and then reads nothing: its receive buffer is kept small, so the
// reply cannot hide in the kernel.
class SilentClient {
 public:
  SilentClient(std::uint16_t port, const std::string& request) {
    fd_ = testing::connect_loopback(port, 4096);
    if (fd_ < 0) return;
    asked_ = send(fd_, request.data(), request.size(), MSG_NOSIGNAL) ==
             static_cast<ssize_t>(request.size());
  }
  ~SilentClient() {
    if (fd_ >= 0) close(fd_);
  }
  SilentClient(const SilentClient&) = delete;
  SilentClient& operator=(const SilentClient&) = delete;

  bool asked() const { return asked_; }
  void shut_write() { shutdown(fd_, SHUT_WR); }
  std::uint16_t local_port() const {
    sockaddr_in addr{};
    socklen_t size = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size);
    return ntohs(addr.sin_port);
  }
  // Closes with a reset, as a client that dies does.
  void abort() {
    const linger reset{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd_);
    fd_ = -1;
  }

  // Everything until the server closes, read in small pieces with pauses between them
  // while the first `slow` bytes arrive. Gives what arrived when 20 s pass first.
  std::string read_all(std::size_t slow = 0) {
    std::string all;
    char piece[1024];
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t got = recv(fd_, piece, all.size() < slow ? 256 : sizeof piece, 0);
      if (got <= 0) break;
      all.append(piece, static_cast<std::size_t>(got));
      if (all.size() < slow) std::this_thread::sleep_for(1ms);
    }
    return all;
  }

 private:
  int fd_ = -1;
  bool asked_ = false;
};

// Under the service's memory limit the kernel stops growing a socket's send buffer
// (socket memory is charged to the same limit), so a reply to a client that does not
// read waits in the process. A small send buffer on the listener, which every accepted
// socket inherits, stands in for that. Gives whether the listener on port was found.
bool shrink_send_buffers(std::uint16_t port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    int listening = 0;
    socklen_t size = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) continue;
    sockaddr_in addr{};
    socklen_t addr_size = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addr_size) != 0) continue;
    if (addr.sin_family != AF_INET || ntohs(addr.sin_port) != port) continue;
    const int small = 64 * 1024;
    return setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small) == 0;
  }
  return false;
}

ReplySpillSettings with_budget(std::size_t bytes) {
  return {.directory = "", .memory_budget = bytes};
}

// Each body byte depends on its place, so a piece lost, doubled or moved shows.
std::string patterned(std::size_t size) {
  std::string body(size, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : body) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>('a' + x % 26);
  }
  return body;
}

// 200 clients ask for a listing-sized reply and read none of it. Each reply was held
// whole by its thread while the send waited, so memory grew with the slow readers:
// 200 x 2.8 MB. Now only the process's budget of waiting bytes stays in memory.
//
// Every handler writes the one body made beforehand, so the heap growth is the server's
// own. (A body made per request also costs the thread-checking build a minute of shadow
// page faults, 560 MB of fresh memory, without checking anything more.)
TEST(ReplySpill, SlowReadersDoNotHoldTheirReplies) {
  constexpr std::size_t clients = 200;
  configure_reply_spill({});
  const std::string listing = patterned(listing_bytes);
  std::atomic<std::size_t> built{0};
  std::atomic<std::size_t> handed{0};
  tally::testing::Serving server([&](http::Request& request, http::ReplyTransport& transport) {
    web::Context ctx(request, transport);
    ctx.reply().header().set("Content-Type", "application/json");
    built.fetch_add(1);
    (void)ctx.reply().write_body(listing);
    handed.fetch_add(1);
  });
  ASSERT_TRUE(shrink_send_buffers(server.port()));
  const std::size_t before = tally::testing::heap_in_use();
  const std::uint64_t spilled_before = spilled_writes();

  std::vector<std::unique_ptr<SilentClient>> silent;
  for (std::size_t i = 0; i < clients; ++i) {
    silent.push_back(
        std::make_unique<SilentClient>(server.port(), "GET /getTasks HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_TRUE(silent.back()->asked());
  }
  // Settled: every reply is built, and each one either went to a file (its write
  // returned) or waits in memory within the budget.
  EXPECT_TRUE(eventually([&] {
    return built.load() == clients && handed.load() + held_reply_bytes() / listing_bytes == clients;
  })) << "built "
      << built.load() << ", handed over " << handed.load();
  const std::size_t growth = tally::testing::heap_in_use() - before;
  RecordProperty("heap_growth_bytes", std::to_string(growth));
  std::printf("heap growth with %zu silent readers of %zu bytes: %.1f MiB\n", clients,
              listing_bytes, static_cast<double>(growth) / (1 << 20));

  EXPECT_LE(held_reply_bytes(), default_reply_memory_budget);
  EXPECT_GE(spilled_writes() - spilled_before,
            clients - default_reply_memory_budget / listing_bytes);
  // The budget, and small change for 200 connections and their spill files. Where the
  // heap gives no figure (the sanitizer builds), the budget's own counters above carry
  // the test.
  if (tally::testing::heap_in_use() != 0) {
    EXPECT_LT(growth, default_reply_memory_budget + clients * 16 * 1024);
  }
}

// Replies by path: one large write; a large write and small ones after it, which join
// the spilled bytes; a large write flushed by the handler before it writes more.
void write_by_path(http::Request& request, http::ReplyTransport& transport) {
  web::Context ctx(request, transport);
  web::ReplyWriter& reply = ctx.reply();
  if (request.path == "/one") {
    (void)reply.write_body(patterned(3'000'000));
  } else if (request.path == "/pieces") {
    reply.header().set("Content-Type", "text/plain");
    const std::string body = patterned(1'200'000);
    (void)reply.write_body(body);
    for (std::size_t at = 0; at < 3000; at += 1000) {
      (void)reply.write_body(std::string_view(body).substr(at, 1000));
    }
  } else if (request.path == "/flushed") {
    reply.header().set("Content-Type", "text/plain");
    (void)reply.write_body(patterned(600'000));
    (void)reply.flush();
    (void)reply.write_body("after the flush");
  } else {
    (void)reply.write_body("small");
  }
}

// Tests that set their own spill settings: the defaults come back however the test ends.
class ReplySpillSettingsTest : public ::testing::Test {
 protected:
  void TearDown() override { configure_reply_spill({}); }
};

class SpilledReplyTest : public ReplySpillSettingsTest {
 protected:
  void SetUp() override { ASSERT_TRUE(shrink_send_buffers(server_.port())); }

  // What a client receives for request: read at once with the budget never spent, or
  // read slowly with every write that waits spilling, from the moment the server has
  // spilled when spills.
  std::string receive(const std::string& request, bool slowly, bool spills,
                      std::uint64_t& spilled) {
    configure_reply_spill(with_budget(slowly ? 0 : std::size_t{1} << 40));
    const std::uint64_t before = spilled_writes();
    SilentClient client(server_.port(), request);
    EXPECT_TRUE(client.asked());
    if (spills) {
      EXPECT_TRUE(eventually([&] { return spilled_writes() > before; }));
    }
    std::string all = client.read_all(slowly ? 64 * 1024 : 0);
    spilled = spilled_writes() - before;
    return tally::testing::mask_date(all);
  }

  tally::testing::Serving server_{write_by_path};
};

// A reply that left from a spill file reaches the client as one that left from memory,
// whatever its framing.
TEST_F(SpilledReplyTest, ClientReceivesTheSameBytes) {
  struct Case {
    const char* name;
    std::string request;
    bool spills;
    std::size_t at_least;  // the reply's bytes, so that a cut-off reply shows
  };
  const std::string close = "Host: a\r\nConnection: close\r\n\r\n";
  const Case cases[] = {
      {"one write, chunked", "GET /one HTTP/1.1\r\n" + close, true, 3'000'000},
      {"small writes after the spill", "GET /pieces HTTP/1.1\r\n" + close, true, 1'203'000},
      {"written after a flush", "GET /flushed HTTP/1.1\r\n" + close, true, 600'015},
      {"HTTP/1.0, ended by the close", "GET /one HTTP/1.0\r\nHost: a\r\n\r\n", true, 3'000'000},
      {"the next request on the connection",
       "GET /one HTTP/1.1\r\nHost: a\r\n\r\nGET /small HTTP/1.1\r\n" + close, true, 3'000'005},
      {"HEAD", "HEAD /one HTTP/1.1\r\n" + close, false, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t spilled_fast = 0;
    std::uint64_t spilled_slow = 0;
    const std::string fast = receive(c.request, /*slowly=*/false, false, spilled_fast);
    const std::string slow = receive(c.request, /*slowly=*/true, c.spills, spilled_slow);
    EXPECT_EQ(spilled_fast, 0u);
    EXPECT_EQ(spilled_slow, c.spills ? 1u : 0u);
    EXPECT_GE(fast.size(), c.at_least);
    EXPECT_EQ(slow.size(), fast.size());
    EXPECT_TRUE(slow == fast)
        << "first difference at byte "
        << std::mismatch(slow.begin(), slow.end(), fast.begin(), fast.end()).first - slow.begin();
  }
}

// A client that goes away while its reply leaves from the file: the handler's flush
// names the failure as a failed write does, and the process lives on. A client that had
// closed its side first makes the reset come back as a broken pipe, which sendfile
// (having no MSG_NOSIGNAL) raises as SIGPIPE.
TEST_F(ReplySpillSettingsTest, ClientVanishingMidSpillIsAWriteFailure) {
  configure_reply_spill(with_budget(0));
  std::mutex mu;
  std::vector<std::string> failures;
  tally::testing::Serving server([&](http::Request& request, http::ReplyTransport& transport) {
    web::Context ctx(request, transport);
    const std::string body = patterned(3'000'000);
    (void)ctx.reply().write_body(body);
    auto flushed = ctx.reply().flush();
    std::lock_guard lock(mu);
    failures.push_back(flushed ? std::string() : flushed.error());
  });
  ASSERT_TRUE(shrink_send_buffers(server.port()));
  const std::string prefix =
      "write tcp 127.0.0.1:" + std::to_string(server.port()) + "->127.0.0.1:";
  struct Case {
    const char* name;
    bool half_closed;
    const char* failure;
  };
  const Case cases[] = {
      {"reset", false, ": write: connection reset by peer"},
      {"reset after closing its side", true, ": write: broken pipe"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::uint64_t before = spilled_writes();
    SilentClient client(server.port(), "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(client.asked());
    if (c.half_closed) client.shut_write();
    ASSERT_TRUE(eventually([&] { return spilled_writes() > before; }));
    client.abort();
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mu);
      return failures.size() == i + 1;
    }));
    std::lock_guard lock(mu);
    EXPECT_TRUE(failures[i].starts_with(prefix)) << failures[i];
    EXPECT_TRUE(failures[i].ends_with(c.failure)) << failures[i];
  }
}

// The request log line is written after the handler returned, while a spilled reply may
// still be on its way: it waits for the reply, and names the write that failed as it
// does for a reply sent from memory.
TEST_F(ReplySpillSettingsTest, LogLineNamesAFailedSpilledReply) {
  configure_reply_spill(with_budget(0));
  std::atomic<int> served{0};
  std::uint16_t port = 0;
  std::uint16_t client_port = 0;
  const std::string out = tally::testing::capture_fd(1, [&] {
    web::Router router;
    router.handle(
        "GET", "/big",
        [](web::Context& ctx) { (void)ctx.reply().write_body(patterned(3'000'000)); }, "big");
    tally::testing::Serving server([&](http::Request& request, http::ReplyTransport& transport) {
      router.dispatch(request, transport);
      served.fetch_add(1);
    });
    port = server.port();
    ASSERT_TRUE(shrink_send_buffers(port));
    const std::uint64_t before = spilled_writes();
    SilentClient client(port, "GET /big HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(client.asked());
    client_port = client.local_port();
    client.shut_write();
    ASSERT_TRUE(eventually([&] { return spilled_writes() > before; }));
    client.abort();
    ASSERT_TRUE(eventually([&] { return served.load() == 1; }));
  });
  const std::string failure =
      "| GET      \"/big\"\nError #01: write tcp 127.0.0.1:" + std::to_string(port) +
      "->127.0.0.1:" + std::to_string(client_port) + ": write: broken pipe\n";
  EXPECT_NE(out.find(failure), std::string::npos) << out;
}

// With no file to be had, a reply waits in memory as before and arrives whole; the
// console hears of it once, however many replies it concerns.
TEST_F(ReplySpillSettingsTest, NoFileMeansTheReplyWaitsInMemory) {
  configure_reply_spill({.directory = "/nonexistent/spill", .memory_budget = 0});
  tally::testing::Serving server(write_by_path);
  ASSERT_TRUE(shrink_send_buffers(server.port()));
  const std::string tail = patterned(3'000'000).substr(3'000'000 - 1000) + "\r\n0\r\n\r\n";
  const std::uint64_t before = spilled_writes();
  const std::string console = tally::testing::capture_fd(2, [&] {
    for (int i = 0; i < 2; ++i) {
      SilentClient client(server.port(),
                          "GET /one HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
      ASSERT_TRUE(client.asked());
      // The write waits with its bytes in memory, counted.
      ASSERT_TRUE(eventually([&] { return held_reply_bytes() >= 3'000'000; }));
      const std::string all = client.read_all();
      EXPECT_TRUE(all.ends_with(tail));
      EXPECT_TRUE(eventually([&] { return held_reply_bytes() == 0; }));
    }
  });
  EXPECT_EQ(spilled_writes(), before);
  const std::string line =
      "http: cannot make a file for the reply to a slow client in /nonexistent/spill: no such "
      "file or directory; such replies wait in memory\n";
  EXPECT_TRUE(console.ends_with(line)) << console;
  EXPECT_EQ(console.find("cannot make"), console.rfind("cannot make")) << console;
}

}  // namespace
}  // namespace tally::server

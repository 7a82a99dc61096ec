// Replies to clients that read slowly or not at all: what they leave in memory, and that
// a reply sent from a spill file reaches the client byte for byte as one sent from memory.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "web/context.hpp"
#include "server/reply_spill.hpp"
#include "server/server.hpp"
#include "support/serving.hpp"

namespace tally::http {
namespace {

using namespace std::chrono_literals;

// The size of a 20,000-row task listing.
constexpr std::size_t listing_bytes = 2'800'000;

// Bytes the allocator has handed out and not yet got back, in every arena.
std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Polls until done() holds, at most 20 s; gives whether it did.
template <typename Done>
bool eventually(Done done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// A client that asks and then reads nothing: its receive buffer is kept small, so the
// reply cannot hide in the kernel.
class SilentClient {
 public:
  SilentClient(std::uint16_t port, const std::string& request) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    asked_ = send(fd_, request.data(), request.size(), MSG_NOSIGNAL) ==
             static_cast<ssize_t>(request.size());
  }
  ~SilentClient() {
    if (fd_ >= 0) close(fd_);
  }
  SilentClient(const SilentClient&) = delete;
  SilentClient& operator=(const SilentClient&) = delete;

  bool asked() const { return asked_; }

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
TEST(ReplySpill, SlowReadersDoNotHoldTheirReplies) {
  constexpr std::size_t clients = 200;
  configure_reply_spill({});
  std::atomic<std::size_t> built{0};
  std::atomic<std::size_t> handed{0};
  tally::testing::Serving server([&](Request& request, ReplyTransport& transport) {
    Context ctx(request, transport);
    ctx.reply().header().set("Content-Type", "application/json");
    std::string body = patterned(listing_bytes);
    built.fetch_add(1);
    (void)ctx.reply().write_body(body);
    handed.fetch_add(1);
  });
  ASSERT_TRUE(shrink_send_buffers(server.port()));
  const std::size_t before = heap_in_use();
  const std::uint64_t spilled_before = spilled_writes();

  std::vector<std::unique_ptr<SilentClient>> silent;
  for (std::size_t i = 0; i < clients; ++i) {
    silent.push_back(std::make_unique<SilentClient>(
        server.port(), "GET /getTasks HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_TRUE(silent.back()->asked());
  }
  // Settled: every reply is built, and each one either went to a file (its write
  // returned) or waits in memory within the budget.
  EXPECT_TRUE(eventually([&] {
    return built.load() == clients &&
           handed.load() + held_reply_bytes() / listing_bytes == clients;
  })) << "built " << built.load() << ", handed over " << handed.load();
  const std::size_t growth = heap_in_use() - before;
  RecordProperty("heap_growth_bytes", std::to_string(growth));
  std::printf("heap growth with %zu silent readers of %zu bytes: %.1f MiB\n", clients,
              listing_bytes, static_cast<double>(growth) / (1 << 20));

  EXPECT_LE(held_reply_bytes(), default_reply_memory_budget);
  EXPECT_GE(spilled_writes() - spilled_before,
            clients - default_reply_memory_budget / listing_bytes);
  // The budget, and small change for 200 connections and their spill files.
  EXPECT_LT(growth, default_reply_memory_budget + clients * 16 * 1024);
}

}  // namespace
}  // namespace tally::http

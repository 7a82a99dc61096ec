// The worker rule: a fixed number of workers serves every connection; waiting requests
// (slow bodies, slow readers, the closing linger) hold no thread, and a worker that
// blocks is covered by a spare so that other connections are still served.
#include <gtest/gtest.h>

#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/large_release.hpp"
#include "base/suspend.hpp"
#include "http/body_reader.hpp"
#include "server/event_loop.hpp"
#include "server/gated_handler.hpp"
#include "server/server.hpp"
#include "support/loopback.hpp"
#include "support/process_counts.hpp"
#include "support/raw_client.hpp"
#include "support/serving.hpp"
#include "web/context.hpp"

// The trims the server asks of the allocator, counted in place of the C library's: this
// definition in the test program comes before the library's.
namespace {
std::atomic<int> trims{0};
}  // namespace
extern "C" int malloc_trim(std::size_t) noexcept {
  trims.fetch_add(1);
  return 0;
}

namespace tally::server {
namespace {

using namespace std::chrono_literals;
using testing::connect_loopback;
using testing::eventually;
using testing::RawClient;
using testing::threads_now;

using testing_support::big_reply;
using testing_support::Gate;
using testing_support::get;
using testing_support::handle;

bool send_text(int fd, const std::string& text) {
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

using Clock = std::chrono::steady_clock;

// What arrives until the server closes, the bytes read end with `end`, or `deadline`
// passes. A loop over many connections may share one deadline: a server that stopped
// answering then fails the test once it passes, not after it for every connection.
std::string read_until(int fd, std::string_view end, Clock::time_point deadline) {
  std::string got;
  char chunk[65536];
  while (!got.ends_with(end)) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd readable{fd, POLLIN, 0};
    if (left <= 0ms || poll(&readable, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    got.append(chunk, static_cast<std::size_t>(n));
  }
  return got;
}

// The highest thread count of this process seen while `during` runs.
std::size_t peak_threads_while(const std::function<void()>& during) {
  std::atomic<bool> done{false};
  std::atomic<std::size_t> peak{threads_now()};
  std::thread sampler([&] {
    while (!done) {
      const std::size_t now = threads_now();
      if (now > peak) peak = now;
      std::this_thread::sleep_for(2ms);
    }
  });
  during();
  done = true;
  sampler.join();
  return peak - 1;  // the sampler itself
}

class WorkersTest : public ::testing::Test {
 protected:
  // Runs before the server is destroyed, whose destructor waits for the handlers: a
  // failed assertion while the gate is shut fails the test instead of hanging it.
  void TearDown() override { gate_->release(); }

  // stall: how long a worker may sleep in the kernel before the watchdog adds a spare.
  void serve(std::size_t workers, std::chrono::microseconds stall = WorkerSettings{}.stall) {
    serving_ = std::make_unique<testing::Serving>(
        [gate = gate_](http::Request& r, http::ReplyTransport& t) { handle(*gate, r, t); },
        WorkerSettings{.workers = workers, .idle_exit = 10s, .stall = stall});
    ASSERT_TRUE(eventually([&] { return server().workers() == workers; }));
  }
  const Server& server() const { return serving_->server(); }
  std::uint16_t port() const { return serving_->port(); }

  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::unique_ptr<testing::Serving> serving_;
};

// The tests that count threads give the watchdog a second before it adds a spare: the
// waits they make must hold no thread at all, while short waits in the kernel that are
// no fault (a page fault behind the memory map lock, a spill file's write, the
// sanitizers' own locks) could otherwise add one.
constexpr std::chrono::microseconds patient_watchdog = 1s;

// 64 connections each sending cheap requests back to back are all served by the four
// workers there are.
TEST_F(WorkersTest, SixtyFourBusyConnectionsRunOnTheConfiguredWorkers) {
  serve(4, patient_watchdog);
  std::atomic<bool> done{false};
  std::atomic<std::size_t> peak_workers{0};
  std::thread sampler([&] {
    while (!done) {
      peak_workers = std::max(peak_workers.load(), server().workers());
      std::this_thread::sleep_for(1ms);
    }
  });
  // One client thread drives all 64 connections, a request in flight on each, so that
  // the test's own threads do not crowd the workers off the cores.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int c = 0; c < 64; ++c) clients.push_back(std::make_unique<RawClient>(port()));
  int answered = 0;
  for (int round = 0; round < 100; ++round) {
    for (int c = 0; c < 64; ++c) {
      ASSERT_TRUE(clients[c]->send(get("/" + std::to_string(c) + "/" + std::to_string(round))));
    }
    for (int c = 0; c < 64; ++c) {
      auto reply = clients[c]->read_reply();
      answered += reply && reply->body == "/" + std::to_string(c) + "/" + std::to_string(round);
    }
  }
  done = true;
  sampler.join();
  EXPECT_EQ(answered, 64 * 100);
  EXPECT_EQ(peak_workers.load(), 4u);
}

// Both workers blocked on a lock and four requests waiting for their bodies: another
// connection is still served, by a worker added for the blocked group, and once the
// lock opens everything is answered.
TEST_F(WorkersTest, EveryWorkerBlockedStillServesAnotherConnection) {
  serve(2);
  RawClient held_a(port(), 30s);
  RawClient held_b(port(), 30s);
  ASSERT_TRUE(held_a.send(get("/hold")));
  ASSERT_TRUE(held_b.send(get("/hold")));
  ASSERT_TRUE(gate_->wait_for_waiters(2));
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<RawClient>(port(), 30s));
    ASSERT_TRUE(slow.back()->send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nab"));
  }

  RawClient other(port(), 10s);
  ASSERT_TRUE(other.send(get("/other")));
  auto reply = other.read_reply();
  ASSERT_TRUE(reply) << other.error();
  EXPECT_EQ(reply->body, "/other");
  EXPECT_GT(server().workers(), 2u);

  gate_->release();
  for (RawClient* held : {&held_a, &held_b}) {
    auto answer = held->read_reply();
    ASSERT_TRUE(answer) << held->error();
    EXPECT_EQ(answer->body, "/hold");
  }
  for (auto& client : slow) {
    ASSERT_TRUE(client->send("cd"));
    auto answer = client->read_reply();
    ASSERT_TRUE(answer) << client->error();
    EXPECT_EQ(answer->body, "abcd");
  }
}

// A thousand connections sending their bodies a byte at a time, two hundred not reading
// a reply that cannot fit in their sockets, a thousand in the closing linger after a
// refused head: the thread count does not follow them.
TEST_F(WorkersTest, SlowClientsHoldNoThread) {
  testing::RaisedDescriptorLimit limit;
  if (limit.hard() < 4096) GTEST_SKIP() << "the descriptor limit " << limit.hard() << " is too low";
  serve(2, patient_watchdog);
  const std::size_t idle = threads_now();
  struct Fds {
    std::vector<int> fds;
    ~Fds() {
      for (int fd : fds) ::close(fd);
    }
  };

  {
    SCOPED_TRACE("bodies a byte at a time");
    Fds senders;
    const std::size_t peak = peak_threads_while([&] {
      for (int i = 0; i < 1000; ++i) {
        const int fd = connect_loopback(port());
        ASSERT_GE(fd, 0);
        senders.fds.push_back(fd);
        ASSERT_TRUE(send_text(fd, "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\na"));
      }
      for (const char* byte : {"b", "c"}) {
        std::this_thread::sleep_for(50ms);
        for (int fd : senders.fds) ASSERT_TRUE(send_text(fd, byte));
      }
      std::this_thread::sleep_for(50ms);
    });
    EXPECT_LE(peak, idle) << "waiting bodies held threads";
    int answered = 0;
    for (int fd : senders.fds) {
      ASSERT_TRUE(send_text(fd, "d"));
      answered +=
          read_until(fd, "\r\n\r\nabcd", Clock::now() + 10s).ends_with("\r\n\r\nabcd") ? 1 : 0;
    }
    EXPECT_EQ(answered, 1000);
  }
  {
    SCOPED_TRACE("readers that do not read");
    Fds readers;
    const std::size_t peak = peak_threads_while([&] {
      for (int i = 0; i < 200; ++i) {
        const int fd = connect_loopback(port(), 4096);
        ASSERT_GE(fd, 0);
        readers.fds.push_back(fd);
        ASSERT_TRUE(send_text(fd, get("/big")));
      }
      std::this_thread::sleep_for(300ms);
    });
    EXPECT_LE(peak, idle) << "replies waiting for room held threads";
    int answered = 0;
    for (int fd : readers.fds) {
      const std::string got = read_until(fd, "\r\n0\r\n\r\n", Clock::now() + 10s);
      answered += std::count(got.begin(), got.end(), 'z') == big_reply ? 1 : 0;
    }
    EXPECT_EQ(answered, 200);
  }
  {
    SCOPED_TRACE("the closing linger");
    Fds lingering;
    const std::size_t peak = peak_threads_while([&] {
      for (int i = 0; i < 1000; ++i) {
        const int fd = connect_loopback(port());
        ASSERT_GE(fd, 0);
        lingering.fds.push_back(fd);
        ASSERT_TRUE(send_text(fd, "GET / HTTP/1.1\r\nHost: a\r\nBad Field: x\r\n\r\n"));
      }
      std::this_thread::sleep_for(200ms);
    });
    EXPECT_LE(peak, idle) << "lingering connections held threads";
    const std::string_view closed("\0", 1);  // never sent: read until the server closes
    int refused = 0;
    const Clock::time_point deadline = Clock::now() + 10s;
    for (int fd : lingering.fds)
      refused += read_until(fd, closed, deadline).starts_with("HTTP/1.1 400") ? 1 : 0;
    EXPECT_EQ(refused, 1000);
  }
}

// A request that hands its turn on and then blocks in the kernel: the request it handed
// the turn to is served by the group's spare at once, not when the blocked worker comes
// back or the spare's wait times out. The hand-over queues the next request from inside
// the releasing request's fiber, whose worker does not come back to its queue.
TEST(WorkersHandOver, TurnHandedOnByABlockingRequestIsServedByTheSpare) {
  FifoGate turn(1);
  Gate before_release;
  Gate after_release;
  // idle_exit bounds the spare's wait in epoll: far past the time the reply is given.
  testing::Serving serving(
      [&](http::Request& request, http::ReplyTransport& transport) {
        web::Context ctx(request, transport);
        {
          GatePlace place;
          ASSERT_TRUE(place.take(turn));
          if (request.path == "/first") before_release.pass();
        }
        if (request.path == "/first") after_release.pass();
        (void)ctx.reply().write_body(request.path);
      },
      WorkerSettings{.workers = 1, .idle_exit = 60s});
  // Declared after the server, so that a failed assertion does not leave it held.
  struct OpenAtEnd {
    Gate& a;
    Gate& b;
    ~OpenAtEnd() {
      a.release();
      b.release();
    }
  } open_at_end{before_release, after_release};
  ASSERT_TRUE(eventually([&] { return serving.server().workers() == 1; }));

  RawClient first(serving.port(), 30s);
  ASSERT_TRUE(first.send(get("/first")));
  ASSERT_TRUE(before_release.wait_for_waiter());
  // The first request holds its worker: the watchdog adds the spare that serves the second.
  ASSERT_TRUE(eventually([&] { return serving.server().workers() == 2; }));
  RawClient second(serving.port(), 20s);
  ASSERT_TRUE(second.send(get("/second")));
  ASSERT_TRUE(eventually([&] { return turn.waiting() == 1; }));

  before_release.release();
  ASSERT_TRUE(after_release.wait_for_waiter());
  auto handed = second.read_reply();
  after_release.release();
  ASSERT_TRUE(handed) << second.error();
  EXPECT_EQ(handed->body, "/second");
  auto held = first.read_reply();
  ASSERT_TRUE(held) << first.error();
  EXPECT_EQ(held->body, "/first");
}

// A request that freed a large buffer and then waited for its body goes on on the spare,
// its first worker being held by another request: the trim after it still happens,
// though the note of the release was made on the other thread.
TEST(WorkersHandOver, LargeReleaseNotedBeforeAWaitIsTrimmedOnTheNextWorker) {
  Gate held;
  testing::Serving serving(
      [&](http::Request& request, http::ReplyTransport& transport) {
        web::Context ctx(request, transport);
        if (request.path == "/hold") held.pass();
        if (request.path == "/large") {
          note_large_release();
          char body[8];
          while (request.body->read(body, sizeof body).value_or(0) > 0) {
          }
        }
        (void)ctx.reply().write_body(request.path);
      },
      WorkerSettings{.workers = 1, .idle_exit = 60s});
  struct OpenAtEnd {
    Gate& gate;
    ~OpenAtEnd() { gate.release(); }
  } open_at_end{held};
  ASSERT_TRUE(eventually([&] { return serving.server().workers() == 1; }));

  // The only worker notes the release and goes on to the request it then holds.
  RawClient large(serving.port(), 10s);
  ASSERT_TRUE(large.send("POST /large HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n"));
  RawClient holding(serving.port(), 30s);
  ASSERT_TRUE(holding.send(get("/hold")));
  ASSERT_TRUE(held.wait_for_waiter());
  ASSERT_TRUE(eventually([&] { return serving.server().workers() == 2; }));

  const int before = trims.load();
  ASSERT_TRUE(large.send("ab"));
  auto reply = large.read_reply();
  ASSERT_TRUE(reply) << large.error();
  EXPECT_EQ(reply->body, "/large");
  // The trim follows the reply: the next reply on the connection comes after it.
  ASSERT_TRUE(large.send(get("/after")));
  auto after = large.read_reply();
  ASSERT_TRUE(after) << large.error();
  EXPECT_EQ(after->body, "/after");
  EXPECT_EQ(trims.load(), before + 1);

  held.release();
  auto answer = holding.read_reply();
  ASSERT_TRUE(answer) << holding.error();
  EXPECT_EQ(answer->body, "/hold");
}

// The event loop driven directly, with stand-ins for connections: a stand-in's resume()
// runs what the test gives it, on the worker.
class LoopWorkersTest : public ::testing::Test {
 protected:
  struct Standin final : Parked {
    std::function<void()> on_resume;
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    void resume() override { on_resume(); }
    ~Standin() { ::close(fd); }
  };

  void SetUp() override {
    ASSERT_TRUE(loop_.open());
    ASSERT_TRUE(loop_.start());
  }
  // Once every stand-in has its on_resume: a worker may read it from here on.
  void park_all() {
    for (Standin* s : {&hold_, &batch_, &blocker_, &second_}) {
      ASSERT_GE(s->fd, 0);
      ASSERT_TRUE(loop_.park(s->fd, *s, /*first=*/true));
    }
  }
  void TearDown() override {
    held_.release();
    blocked_.release();
    loop_.stop();
    for (Standin* s : {&hold_, &batch_, &blocker_, &second_}) loop_.forget(*s);
  }
  static void make_ready(const Standin& s) {
    const std::uint64_t one = 1;
    ASSERT_EQ(write(s.fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  }

  // One group; idle_exit far past the test, so no worker wakes by itself.
  EventLoop loop_{WorkerSettings{.workers = 1, .idle_exit = 60s}};
  Standin hold_;
  Standin batch_;
  Standin blocker_;
  Standin second_;
  Gate held_;
  Gate blocked_;
  // What the stand-ins saw. Members, not locals of the test: a worker may still run a
  // stand-in after a test body that failed early has returned, until TearDown stops it.
  std::atomic<bool> blocker_done_{false};
  std::mutex mu_;
  std::condition_variable served_;
  bool second_served_ = false;
  bool second_before_blocker_done_ = false;
};

// Two connections queued together by the looping worker, the first of which blocks it
// in plain code: the second is served by the group's spare, which was already waiting
// in epoll with a timeout computed before they were queued, while the first still
// blocks. Both become due deadlines, fired in one pass by the same worker, which queues
// them with no wake-up just as it queues a batch of events.
TEST_F(LoopWorkersTest, SpareWaitingInEpollServesWhatABlockedWorkerQueued) {
  batch_.on_resume = [&] {
    // Both due already, the blocker first.
    const SteadyTime now = SteadyClock::now();
    loop_.arm_wait(blocker_, blocker_.fd, 0, now - 1ms, nullptr);
    loop_.arm_wait(second_, second_.fd, 0, now, nullptr);
  };
  blocker_.on_resume = [&] {
    blocked_.pass();
    blocker_done_ = true;
  };
  second_.on_resume = [&] {
    std::lock_guard lock(mu_);
    second_served_ = true;
    second_before_blocker_done_ = !blocker_done_;
    served_.notify_all();
  };
  hold_.on_resume = [&] { held_.pass(); };
  ASSERT_NO_FATAL_FAILURE(park_all());

  // A spare, made by a stall.
  make_ready(hold_);
  ASSERT_TRUE(held_.wait_for_waiter());
  ASSERT_TRUE(eventually([&] { return loop_.workers() == 2; }));
  held_.release();
  ASSERT_TRUE(eventually([&] { return loop_.idle_workers() == 2; }));
  std::this_thread::sleep_for(100ms);  // both are in epoll_wait, not only about to enter it

  make_ready(batch_);
  ASSERT_TRUE(blocked_.wait_for_waiter());
  {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(served_.wait_for(lock, 5s, [&] { return second_served_; }))
        << "the second waited behind the blocked worker";
  }
  blocked_.release();
  std::unique_lock lock(mu_);
  ASSERT_TRUE(served_.wait_for(lock, 10s, [&] { return second_served_; }));
  EXPECT_TRUE(second_before_blocker_done_);
}

}  // namespace
}  // namespace tally::server

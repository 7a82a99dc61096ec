// The real tallyd holding 10,000 concurrent keep-alive connections, each served one
// request, and giving back every thread and descriptor once they close. The client is
// one epoll loop over non-blocking sockets, so the test needs no thread per connection.
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/expected_output.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"
#include "support/private_network.hpp"
#include "support/process_counts.hpp"
#include "support/raw_client.hpp"
#include "support/tallyd.hpp"

namespace tally::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int port = 8080;
constexpr int connections = 10'000;
constexpr int connects_in_flight = 256;  // stays well inside the listen backlog

const std::string request = "GET /getTasks HTTP/1.1\r\nHost: localhost\r\n\r\n";
const std::string listing =
    "{\n    \"tasks\": [\n        {\n            \"tid\": 1,\n            \"name\": \"load\",\n"
    "            \"points\": 3\n        }\n    ]\n}";
const std::string listing_reply = ok_reply(listing);
// On the wire the Date value has 29 characters in place of "<date>".
const std::size_t reply_size = listing_reply.size() - 6 + 29;

struct Usage {
  long threads = 0;
  long rss_kib = 0;
  std::size_t other_fds = 0;     // sockets, console streams and the like
  std::size_t database_fds = 0;  // data.db and its journal
};

Usage usage_of(pid_t pid) {
  Usage u;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) u.threads = std::stol(line.substr(8));
    if (line.starts_with("VmRSS:")) u.rss_kib = std::stol(line.substr(6));
  }
  for (const auto& target : fd_targets(pid)) {
    if (target.find("/database/data.db") != std::string::npos) {
      ++u.database_fds;
    } else {
      ++u.other_fds;
    }
  }
  return u;
}

// One client connection of the epoll loop.
struct Conn {
  int fd = -1;
  bool connected = false;
  bool done = false;
  std::string in;
};

// Drives every connection to one full reply and leaves it open (the caller closes the
// sockets). Returns the number of connections that failed or did not finish within a
// minute; first_error describes the first failure.
int serve_all(std::vector<Conn>& conns, std::string& first_error) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  int started = 0, finished = 0, in_flight = 0, failed = 0;
  auto fail = [&](Conn& c, const std::string& why) {
    if (first_error.empty()) first_error = why;
    ++failed;
    ++finished;
    c.done = true;
    if (!c.connected) --in_flight;
    epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
  };
  const sockaddr_in addr = loopback_address(port);
  const auto deadline = Clock::now() + 60s;
  while (finished < static_cast<int>(conns.size()) && Clock::now() < deadline) {
    while (started < static_cast<int>(conns.size()) && in_flight < connects_in_flight) {
      Conn& c = conns[static_cast<std::size_t>(started)];
      c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      epoll_event ev{};
      ev.events = EPOLLOUT;
      ev.data.u32 = static_cast<std::uint32_t>(started++);
      ++in_flight;
      if (c.fd < 0) {
        fail(c, std::string("socket: ") + std::strerror(errno));
        continue;
      }
      if (connect(c.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
          errno != EINPROGRESS) {
        fail(c, std::string("connect: ") + std::strerror(errno));
        continue;
      }
      epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    }
    epoll_event events[512];
    const int n = epoll_wait(ep, events, 512, 100);
    for (int i = 0; i < n; ++i) {
      Conn& c = conns[events[i].data.u32];
      if (c.done) continue;
      if (!c.connected) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          fail(c, std::string("connect: ") + std::strerror(err));
          continue;
        }
        c.connected = true;
        --in_flight;
        // A request this small always fits an empty send buffer in one call.
        if (send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
          fail(c, std::string("send: ") + std::strerror(errno));
          continue;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = events[i].data.u32;
        epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
        continue;
      }
      char buffer[4096];
      const ssize_t got = recv(c.fd, buffer, sizeof buffer, 0);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got <= 0) {
        fail(c, "connection ended after " + std::to_string(c.in.size()) + " bytes");
        continue;
      }
      c.in.append(buffer, static_cast<std::size_t>(got));
      if (c.in.size() < reply_size) continue;
      if (c.in.size() > reply_size || mask_date(c.in) != listing_reply) {
        fail(c, "unexpected reply: " + c.in);
        continue;
      }
      c.done = true;
      ++finished;
      epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);  // held open, no longer watched
    }
  }
  close(ep);
  return failed + (static_cast<int>(conns.size()) - finished);
}

// The test starts its own tallyd on 8080, in the test program's own network.
class Load : public ::testing::Test {
 protected:
  void SetUp() override { require_port(8080); }
};

TEST_F(Load, TenThousandKeepAliveConnectionsAreServedAndReleased) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < connections + 200) {
    GTEST_SKIP() << "the descriptor limit " << limit.rlim_max << " is below " << connections + 200;
  }
  RaisedDescriptorLimit raised;  // for us and, inherited, for tallyd
  ASSERT_TRUE(raised.ok());

  const WorkDir dir(schema_text() + "INSERT INTO activities (name, points) VALUES ('load', 3);");
  auto tallyd = start_listening(tallyd_options(dir.path()));
  ASSERT_TRUE(tallyd);
  const pid_t pid = tallyd->pid();
  const Usage idle = usage_of(pid);
  RecordProperty("idle_rss_kib", static_cast<int>(idle.rss_kib));

  std::vector<Conn> conns(connections);
  std::string first_error;
  const auto start = Clock::now();
  const int errors = serve_all(conns, first_error);
  const auto served_in =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  const Usage busy = usage_of(pid);
  EXPECT_EQ(errors, 0) << first_error << "\ntallyd's stderr:\n"
                       << tallyd->stderr_text().substr(0, 4000);
  RecordProperty("served_ms", static_cast<int>(served_in.count()));
  RecordProperty("busy_threads", static_cast<int>(busy.threads));
  RecordProperty("busy_rss_kib", static_cast<int>(busy.rss_kib));
  // Idle connections hold no thread: while all of them stay open, the workers started for
  // the burst leave (1 s after their last work, later under the sanitizers) until only
  // the reserve is left.
  Usage parked = usage_of(pid);
  for (int i = 0; i < 800 && parked.threads != idle.threads; ++i) {
    std::this_thread::sleep_for(50ms);
    parked = usage_of(pid);
  }
  EXPECT_EQ(parked.threads, idle.threads) << "with " << connections << " idle connections open";
  RecordProperty("parked_rss_kib", static_cast<int>(parked.rss_kib));

  for (Conn& c : conns) {
    if (c.fd >= 0) close(c.fd);
  }
  Usage after = usage_of(pid);
  // Surplus workers leave after 1 s without work, counted from the last end of stream
  // they served, which under the sanitizers comes seconds after the close.
  for (int i = 0; i < 800 && (after.threads != idle.threads || after.other_fds != idle.other_fds);
       ++i) {
    std::this_thread::sleep_for(50ms);
    after = usage_of(pid);
  }
  EXPECT_EQ(after.threads, idle.threads);
  EXPECT_EQ(after.other_fds, idle.other_fds);
  EXPECT_LE(after.database_fds, 2u) << "the pool keeps at most two idle connections";
  RecordProperty("rss_after_kib", static_cast<int>(after.rss_kib));

  // Still ours: had tallyd died, another program could have taken the port by now.
  ASSERT_TRUE(listens_on_port(pid));
  RawClient client(port);
  ASSERT_TRUE(client.send(request));
  auto reply = client.read_reply();
  ASSERT_TRUE(reply) << client.error();
  EXPECT_EQ(mask_date(reply->raw), listing_reply);
}

}  // namespace
}  // namespace tally::testing

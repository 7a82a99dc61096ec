// Connections parked between requests: they hold no worker while they wait, a request
// that blocks never delays another connection, and parked connections that go away
// leave nothing behind.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/gated_handler.hpp"
#include "server/server.hpp"
#include "support/loopback.hpp"
#include "support/process_counts.hpp"
#include "support/raw_client.hpp"
#include "support/serving.hpp"

namespace tally::server {
namespace {

using namespace std::chrono_literals;
using testing::descriptors_now;
using testing::eventually;
using testing::RaisedDescriptorLimit;
using testing::RawClient;
using testing::threads_now;

using testing_support::Gate;
using testing_support::get;
using testing_support::handle;

class ServerParkTest : public ::testing::Test {
 protected:
  // Runs before the server is destroyed, whose destructor waits for the handlers: a
  // failed assertion while the gate is shut fails the test instead of hanging it.
  void TearDown() override { gate_->release(); }

  // One worker in reserve: every concurrent request beyond the first needs a new one.
  void serve(WorkerSettings workers = {1, 200ms}) {
    serving_ = std::make_unique<testing::Serving>(
        [gate = gate_](http::Request& r, http::ReplyTransport& t) { handle(*gate, r, t); },
        workers);
  }
  const Server& server() const { return serving_->server(); }

  // Every worker waits for an event: no connection is being served.
  bool all_parked() const {
    return eventually([&] { return server().idle_workers() == server().workers(); });
  }

  // count requests, one after another on each of `clients` fresh connections; gives the
  // number answered with their own target.
  int exchange(int clients, int requests) {
    int answered = 0;
    for (int c = 0; c < clients; ++c) {
      RawClient client(serving_->port());
      for (int r = 0; r < requests; ++r) {
        const std::string target = "/c" + std::to_string(c) + "/r" + std::to_string(r);
        if (!client.send(get(target))) continue;
        auto reply = client.read_reply();
        if (reply && reply->body == target) ++answered;
      }
    }
    return answered;
  }

  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::unique_ptr<testing::Serving> serving_;
};

// A client that sends one byte a second, of its head or of its body, while 40 requests
// on other connections are answered: they all are before it has sent three bytes.
TEST_F(ServerParkTest, ClientSendingOneByteASecondDelaysNoOtherClient) {
  struct Case {
    const char* name;
    std::string sent_at_once;
    std::string trickled;
    std::string expected_body;
  };
  const Case cases[] = {
      {"head", "", "GET /slow HTTP/1.1\r\nHost: a\r\n\r\n", "/slow"},
      {"body", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 6\r\n\r\n", "sloths", "sloths"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve();
    RawClient slow(serving_->port(), 60s);
    ASSERT_TRUE(slow.send(c.sent_at_once + c.trickled.substr(0, 1)));
    std::atomic<std::size_t> sent{1};
    std::atomic<bool> hurry{false};
    std::thread trickle([&] {
      for (; sent < c.trickled.size(); ++sent) {
        for (int i = 0; i < 100 && !hurry; ++i) std::this_thread::sleep_for(10ms);
        if (!slow.send(c.trickled.substr(sent, 1))) return;
      }
    });
    EXPECT_EQ(exchange(4, 10), 40);
    EXPECT_LE(sent.load(), 3u) << "the other clients waited for the slow one";
    hurry = true;
    trickle.join();
    auto reply = slow.read_reply();
    ASSERT_TRUE(reply) << slow.error();
    EXPECT_EQ(reply->body, c.expected_body);
    serving_.reset();
  }
}

// While a handler waits for a lock, requests on other connections are answered: the
// waiting request holds one worker and a new one serves the rest.
TEST_F(ServerParkTest, HandlerWaitingOnALockDelaysNoOtherConnection) {
  serve();
  RawClient held(serving_->port(), 30s);
  ASSERT_TRUE(held.send(get("/hold")));
  ASSERT_TRUE(gate_->wait_for_waiter());
  EXPECT_EQ(exchange(3, 5), 15);
  gate_->release();
  auto reply = held.read_reply();
  ASSERT_TRUE(reply) << held.error();
  EXPECT_EQ(reply->body, "/hold");
}

// The rest of a head that was cut off arrives after the connection has been parked
// with its first bytes: the requests are still answered in the order sent.
TEST_F(ServerParkTest, PipelinedRequestsStayInOrderAcrossParkAndResume) {
  serve();
  RawClient client(serving_->port());
  const std::string third = get("/3");
  ASSERT_TRUE(client.send(get("/1") + get("/2") + third.substr(0, 20)));
  std::vector<std::string> bodies;
  for (int i = 0; i < 2; ++i) {
    auto reply = client.read_reply();
    ASSERT_TRUE(reply) << client.error();
    bodies.push_back(reply->body);
  }
  ASSERT_TRUE(all_parked());
  ASSERT_TRUE(client.send(third.substr(20) + get("/4") + get("/5")));
  for (int i = 0; i < 3; ++i) {
    auto reply = client.read_reply();
    ASSERT_TRUE(reply) << client.error();
    bodies.push_back(reply->body);
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"/1", "/2", "/3", "/4", "/5"}));
}

// Parked connections whose clients close (some with a reset) are ended: the server's
// connections, its surplus workers, and the descriptors all go back to where they were.
TEST_F(ServerParkTest, ConnectionsClosedWhileParkedLeaveNothingBehind) {
  serve({2, 100ms});
  ASSERT_EQ(exchange(1, 1), 1);
  ASSERT_TRUE(
      eventually([&] { return server().open_connections() == 0 && server().workers() == 2; }));
  const std::size_t threads = threads_now();
  const std::size_t descriptors = descriptors_now();

  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 50; ++i) {
    clients.push_back(std::make_unique<RawClient>(serving_->port()));
    ASSERT_TRUE(clients.back()->send(get("/" + std::to_string(i))));
  }
  for (auto& client : clients) ASSERT_TRUE(client->read_reply()) << client->error();
  ASSERT_TRUE(all_parked());
  EXPECT_EQ(server().open_connections(), 50u);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (i % 2) clients[i]->abort();
  }
  clients.clear();

  EXPECT_TRUE(eventually([&] { return server().open_connections() == 0; }))
      << server().open_connections() << " connections left";
  EXPECT_TRUE(eventually([&] { return threads_now() == threads; }))
      << threads_now() << " threads, " << threads << " before";
  EXPECT_EQ(descriptors_now(), descriptors);
  EXPECT_EQ(exchange(1, 1), 1);
}

// The client ends of many connections, held by a child process: the descriptor limit is
// per process, and the server's ends already take one each here. The child is forked
// before the server starts any thread and is driven over two pipes: one command byte,
// one std::size_t answer.
class ChildClients {
 public:
  explicit ChildClients(std::size_t count) : count_(count) {
    int commands[2], answers[2];
    if (pipe(commands) != 0 || pipe(answers) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      ::close(commands[1]);
      ::close(answers[0]);
      _exit(run(commands[0], answers[1]));
    }
    ::close(commands[0]);
    ::close(answers[1]);
    to_child_ = commands[1];
    from_child_ = answers[0];
  }
  ~ChildClients() {
    if (pid_ <= 0) return;
    ::close(to_child_);  // the child closes everything and exits
    ::close(from_child_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  ChildClients(const ChildClients&) = delete;
  ChildClients& operator=(const ChildClients&) = delete;

  // Each gives the child's answer: connections opened; requests answered with their own
  // target; connections closed.
  std::size_t connect(std::uint16_t port) { return ask('c', port); }
  std::size_t exchange() { return ask('x', 0); }
  std::size_t close_all() { return ask('q', 0); }

 private:
  std::size_t ask(char command, std::uint16_t port) {
    char message[3] = {command, static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
    std::size_t answer = 0;
    if (pid_ <= 0 || write(to_child_, message, sizeof message) != sizeof message) return 0;
    if (read(from_child_, &answer, sizeof answer) != sizeof answer) return 0;
    return answer;
  }

  // Blocking reads and writes, each bounded by 30 s through the socket's time-outs.
  static bool read_reply_body(int fd, std::string& body) {
    std::string in;
    std::size_t head_end = std::string::npos;
    std::size_t length = 0;
    char chunk[512];
    for (;;) {
      if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
        const std::size_t at = in.find("Content-Length: ");
        if (at == std::string::npos || at > head_end) return false;
        length = std::stoul(in.substr(at + 16));
        head_end += 4;
      }
      if (head_end != std::string::npos && in.size() >= head_end + length) {
        body = in.substr(head_end, length);
        return in.size() == head_end + length;
      }
      const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) return false;
      in.append(chunk, static_cast<std::size_t>(got));
    }
  }

  int run(int commands, int answers) const {
    RaisedDescriptorLimit limit;
    std::vector<int> fds;
    char message[3];
    while (read(commands, message, sizeof message) == sizeof message) {
      std::size_t answer = 0;
      if (message[0] == 'c') {
        const sockaddr_in address = testing::loopback_address(
            static_cast<std::uint16_t>((static_cast<unsigned char>(message[1]) << 8) |
                                       static_cast<unsigned char>(message[2])));
        const timeval bound{30, 0};
        for (std::size_t i = 0; i < count_; ++i) {
          const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          if (fd < 0) break;
          setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
          setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
          if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            break;
          }
          fds.push_back(fd);
        }
        answer = fds.size();
      } else if (message[0] == 'x') {
        for (std::size_t i = 0; i < fds.size(); ++i) {
          const std::string request = get("/" + std::to_string(i));
          if (send(fds[i], request.data(), request.size(), MSG_NOSIGNAL) !=
              static_cast<ssize_t>(request.size())) {
            return 1;
          }
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
          std::string body;
          if (read_reply_body(fds[i], body) && body == "/" + std::to_string(i)) ++answer;
        }
      } else {
        for (int fd : fds) ::close(fd);
        answer = fds.size();
        fds.clear();
      }
      if (write(answers, &answer, sizeof answer) != sizeof answer) return 1;
    }
    for (int fd : fds) ::close(fd);
    return 0;
  }

  std::size_t count_;
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
};

// 10,000 connections wait without a thread each, then every one of them is served, and
// closing them all leaves the server as it was.
TEST_F(ServerParkTest, TenThousandIdleConnectionsThenTrafficOnAll) {
  constexpr std::size_t count = 10'000;
  RaisedDescriptorLimit limit;
  if (limit.hard() < count + 256) {
    GTEST_SKIP() << "the descriptor limit " << limit.hard() << " is below " << count + 256;
  }
  ChildClients clients(count);
  serve({4, 500ms});
  ASSERT_TRUE(eventually([&] { return server().workers() == 4; }));
  const std::size_t threads = threads_now();
  const std::size_t descriptors = descriptors_now();

  ASSERT_EQ(clients.connect(serving_->port()), count);
  ASSERT_TRUE(eventually([&] { return server().open_connections() == count; }))
      << server().open_connections() << " accepted";
  EXPECT_EQ(threads_now(), threads) << "idle connections must not hold threads";

  EXPECT_EQ(clients.exchange(), count);
  ASSERT_TRUE(all_parked());
  EXPECT_EQ(clients.close_all(), count);
  EXPECT_TRUE(eventually([&] { return server().open_connections() == 0; }))
      << server().open_connections() << " connections left";
  EXPECT_TRUE(eventually([&] { return server().workers() == 4; }));
  EXPECT_EQ(descriptors_now(), descriptors);
}

}  // namespace
}  // namespace tally::server

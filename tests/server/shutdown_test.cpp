// Ending a server while connections are open: the destructor must end every connection
// and wait for the handler calls in flight, so that whatever the handler reaches can be
// destroyed right after it. Run under ASan and TSan, a thread that outlived the server
// and touched that state would be reported.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "http/headers.hpp"
#include "server/server.hpp"
#include "support/process_counts.hpp"
#include "support/raw_client.hpp"
#include "support/serving.hpp"

namespace tally::server {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::RawClient;

// What the handler reaches; destroyed by the test right after the server.
struct HandlerState {
  std::atomic<int> entered{0};
  std::atomic<int> finished{0};
};

void slow_reply(HandlerState& state, http::ReplyTransport& transport) {
  state.entered.fetch_add(1);
  std::this_thread::sleep_for(200ms);
  transport.start(200, http::Headers{});
  (void)transport.write("late");
  state.finished.fetch_add(1);
}

TEST(ServerShutdown, EndsOpenConnectionsAndWaitsForTheHandlerInFlight) {
  auto state = std::make_unique<HandlerState>();
  auto serving = std::make_optional<testing::Serving>(
      [s = state.get()](http::Request&, http::ReplyTransport& transport) {
        slow_reply(*s, transport);
      });
  const std::uint16_t port = serving->port();

  RawClient idle(port);
  RawClient half_head(port);
  RawClient in_handler(port);
  ASSERT_TRUE(idle.connected() && half_head.connected() && in_handler.connected());
  ASSERT_TRUE(half_head.send("GET /half HTTP/1.1\r\nHost: x\r\n"));
  ASSERT_TRUE(in_handler.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return state->entered.load() == 1; }));
  ASSERT_TRUE(eventually([&] { return serving->open_connections() == 3; }));

  serving.reset();
  EXPECT_EQ(state->finished.load(), 1) << "the server went away before its handler returned";
  state.reset();

  // Every connection was ended by the server, not left to the clients.
  EXPECT_TRUE(idle.wait_closed()) << idle.error();
  EXPECT_TRUE(half_head.wait_closed()) << half_head.error();
  EXPECT_TRUE(in_handler.wait_closed()) << in_handler.error();
}

TEST(ServerShutdown, ManyConnectionsEndedTogether) {
  auto state = std::make_unique<HandlerState>();
  auto serving = std::make_optional<testing::Serving>(
      [s = state.get()](http::Request&, http::ReplyTransport& transport) {
        slow_reply(*s, transport);
      });
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 16; ++i) {
    clients.push_back(std::make_unique<RawClient>(serving->port()));
    ASSERT_TRUE(clients.back()->connected());
    if (i % 2 == 0) {
      ASSERT_TRUE(clients.back()->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
  }
  ASSERT_TRUE(eventually([&] { return state->entered.load() == 8; }));

  serving.reset();
  EXPECT_EQ(state->finished.load(), 8);
  state.reset();
  for (auto& client : clients) EXPECT_TRUE(client->wait_closed()) << client->error();
}

}  // namespace
}  // namespace tally::server

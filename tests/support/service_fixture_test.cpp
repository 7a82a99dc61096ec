// The in-process service fixture: one test's requests never reach the next test's
// database, even when they are still running as the earlier test ends.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/raw_client.hpp"
#include "support/service_fixture.hpp"

namespace tally::testing {
namespace {

TEST(ServiceFixture, RequestStillRunningWhenItsTestEndsStaysWithItsOwnDatabase) {
  const std::string body = R"({"name":"late","points":1})";
  const std::string head =
      "POST /addTask HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n";
  std::thread late_sender;
  {
    Service earlier;
    auto client = std::make_unique<RawClient>(earlier.port());
    // A first request and its reply show that the connection has its thread.
    ASSERT_TRUE(client->send("GET /getTasks HTTP/1.1\r\nHost: a\r\n\r\n")) << client->error();
    ASSERT_TRUE(client->read_reply()) << client->error();
    // The handler is now waiting for the rest of the body.
    ASSERT_TRUE(client->send(head + body.substr(0, 5))) << client->error();
    // The service's end cuts the connection while its handler still waits: whatever
    // the late client then gets (a 400 for the cut body, or nothing), its row must not
    // land in the next test's database.
    late_sender = std::thread([client = std::move(client), rest = body.substr(5)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (!client->send(rest)) return;
      if (auto reply = client->read_reply()) {
        EXPECT_NE(reply->status, 200);
      }
    });
  }
  Service next;
  late_sender.join();
  EXPECT_EQ(next.rows("SELECT name FROM activities"), std::vector<std::vector<std::string>>{});
}

}  // namespace
}  // namespace tally::testing

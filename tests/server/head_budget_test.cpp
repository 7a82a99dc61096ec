// Heads that have not fully arrived: each costs about its bytes however it is shaped,
// and together they stay within the process's head budget, past which the largest is
// refused exactly as a head past the size limit is.
#include "server/head_budget.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "http/parser.hpp"
#include "server/server.hpp"
#include "support/files.hpp"
#include "support/process_counts.hpp"
#include "support/raw_client.hpp"
#include "support/serving.hpp"
#include "web/context.hpp"

namespace tally::server {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::RawClient;

// What a head past the size limit is answered with, byte for byte.
constexpr std::string_view too_large_reply =
    "HTTP/1.1 431 Request Header Fields Too Large\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "431 Request Header Fields Too Large";

// A head of at least `bytes` bytes in fields "a:", with no final empty line.
std::string unfinished_head(std::size_t bytes) {
  std::string head = "GET / HTTP/1.1\r\nHost: a\r\n";
  while (head.size() < bytes) head += "a:\r\n";
  return head;
}

class HeadBudgetTest : public ::testing::Test {
 protected:
  HeadBudgetTest()
      : serving_([](http::Request& r, http::ReplyTransport& t) {
          web::Context ctx(r, t);
          (void)ctx.reply().write_body("ok");
        }) {}
  ~HeadBudgetTest() override { budget().set_limit(saved_limit_); }

  static HeadBudget& budget() { return HeadBudget::process(); }

  // A client that has sent head and whose bytes the server has all taken in.
  std::unique_ptr<RawClient> park(const std::string& head) {
    const std::size_t before = budget().held();
    auto client = std::make_unique<RawClient>(serving_.port(), 20s);
    EXPECT_TRUE(client->send(head)) << client->error();
    EXPECT_TRUE(eventually([&] { return budget().held() == before + head.size(); }))
        << budget().held() << " held, want " << before + head.size();
    return client;
  }

  // Ends the head the client left unfinished; gives whether it was answered 200.
  static bool finish(RawClient& client) {
    if (!client.send("\r\n")) return false;
    const auto reply = client.read_reply();
    return reply && reply->status == 200 && reply->body == "ok";
  }

  // The heads the budget refused since the test began.
  std::size_t refusals() const { return budget().refusals() - refusals_before_; }

  const std::size_t saved_limit_ = budget().limit();
  const std::size_t refusals_before_ = budget().refusals();
  testing::Serving serving_;
};

// A 1 MB head of 250,000 fields used to hold 17.8 MB while it waited for its end.
TEST_F(HeadBudgetTest, ParkedPartialHeadsCostAboutTheirBytes) {
  constexpr int heads = 20;
  const std::string head = unfinished_head(1000000);
  budget().set_limit(4 * heads * head.size());
  const std::size_t before = testing::heap_in_use();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < heads; ++i) clients.push_back(park(head));
  const std::size_t held = testing::heap_in_use() - before;
  for (auto& client : clients) EXPECT_TRUE(finish(*client));
  EXPECT_EQ(budget().held(), 0u);
  EXPECT_EQ(refusals(), 0u);

  if (testing::heap_in_use() == 0) GTEST_SKIP() << "this build's allocator gives no heap figure";
  EXPECT_LE(held, 2 * heads * head.size())
      << "parked heads hold " << held / heads << " bytes each for " << head.size();
}

TEST_F(HeadBudgetTest, PassingTheBudgetRefusesTheLargestPendingHead) {
  budget().set_limit(2000000);
  auto largest = park(unfinished_head(1000000));
  auto middle = park(unfinished_head(600000));
  auto small = park(unfinished_head(300000));
  // 1.9 MB held; the next 200 KB pass the budget, and the largest head goes.
  auto newest = std::make_unique<RawClient>(serving_.port(), 20s);
  ASSERT_TRUE(newest->send(unfinished_head(200000)));
  EXPECT_EQ(largest->read_until_close(), too_large_reply);
  EXPECT_EQ(refusals(), 1u);
  for (RawClient* client : {middle.get(), small.get(), newest.get()}) {
    EXPECT_TRUE(finish(*client));
  }
  EXPECT_TRUE(eventually([&] { return budget().held() == 0; }));
}

// The head being read may itself be the largest: it is answered at once.
TEST_F(HeadBudgetTest, AHeadLargerThanTheWholeBudgetIsRefusedItself) {
  budget().set_limit(100000);
  auto small = park(unfinished_head(50000));
  RawClient large(serving_.port(), 20s);
  ASSERT_TRUE(large.send(unfinished_head(400000)));
  EXPECT_EQ(large.read_until_close(), too_large_reply);
  EXPECT_EQ(refusals(), 1u);
  EXPECT_TRUE(finish(*small));
}

// The refusal is the size limit's own reply: a client cannot tell the two apart.
TEST_F(HeadBudgetTest, TheRefusalIsTheSizeLimitsReply) {
  budget().set_limit(64 * http::max_head_bytes);
  RawClient over(serving_.port(), 20s);
  ASSERT_TRUE(over.send(unfinished_head(http::max_head_bytes + 1)));
  EXPECT_EQ(over.read_until_close(), too_large_reply);
  EXPECT_EQ(refusals(), 0u);
}

TEST(HeadBudgetSetting, ByteCounts) {
  struct Case {
    const char* text;
    std::optional<std::size_t> want;
  };
  const Case cases[] = {
      {"1048576", 1048576},
      {"64M", 64u << 20},
      {"512K", 512u << 10},
      {"2G", std::size_t{2} << 30},
      {"1", 1},
      {"", std::nullopt},
      {"0", std::nullopt},
      {"0M", std::nullopt},
      {"M", std::nullopt},
      {"12X", std::nullopt},
      {"64m", std::nullopt},
      {"1.5M", std::nullopt},
      {"-1", std::nullopt},
      {" 64M", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"18446744073709551615G", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_byte_count(c.text), c.want);
  }
}

TEST(HeadBudgetSetting, DefaultIsAQuarterOfTheMemoryLimit) {
  EXPECT_EQ(default_head_budget(std::size_t{1} << 30), std::size_t{256} << 20);
  // Never so small that one head of the largest size meets it alone.
  EXPECT_EQ(default_head_budget(std::size_t{4} << 20), 2 * http::max_head_bytes);
  EXPECT_GE(HeadBudget::process().limit(), 2 * http::max_head_bytes);
}

TEST(HeadBudgetSetting, MemoryMaxIsTheSmallestOnTheWayToTheRoot) {
  const testing::TempDir cgroups;  // stands in for /sys/fs/cgroup
  const std::filesystem::path root = cgroups.path();
  std::filesystem::create_directories(root / "tally.slice/tallyd.service");
  const auto write = [&](const std::string& dir, const std::string& value) {
    std::ofstream(root / dir / "memory.max") << value << "\n";
  };
  write("tally.slice", "1073741824");
  write("tally.slice/tallyd.service", "max");
  const std::string own = "0::/tally.slice/tallyd.service\n";
  EXPECT_EQ(cgroup_memory_max(own, root), std::size_t{1} << 30);
  write("tally.slice/tallyd.service", "536870912");
  EXPECT_EQ(cgroup_memory_max(own, root), std::size_t{512} << 20);
  EXPECT_EQ(cgroup_memory_max("0::/\n", root), std::nullopt);
  EXPECT_EQ(cgroup_memory_max("0::/elsewhere.slice\n", root), std::nullopt);
  // cgroup v1: only the memory controller's hierarchy, where no limit is a huge number.
  std::filesystem::create_directories(root / "memory/tally.slice");
  std::ofstream(root / "memory/memory.limit_in_bytes") << "9223372036854771712\n";
  std::ofstream(root / "memory/tally.slice/memory.limit_in_bytes") << "268435456\n";
  EXPECT_EQ(cgroup_memory_max("4:memory:/tally.slice\n", root), std::size_t{256} << 20);
  EXPECT_EQ(cgroup_memory_max("5:cpu,memory:/\n", root), std::size_t{9223372036854771712});
  EXPECT_EQ(cgroup_memory_max("3:cpuset:/tally.slice\n", root), std::nullopt);
  // Both, as a hybrid host has them: the smaller wins.
  EXPECT_EQ(cgroup_memory_max("4:memory:/tally.slice\n" + own, root), std::size_t{256} << 20);
}

TEST(HeadBudgetSetting, TheVariableSetsTheBudgetOrStopsStartUp) {
  const std::size_t saved = HeadBudget::process().limit();
  ::setenv("TALLY_HEAD_BUDGET", "48M", 1);
  init_head_budget();
  EXPECT_EQ(HeadBudget::process().limit(), std::size_t{48} << 20);
  HeadBudget::process().set_limit(saved);
  ::setenv("TALLY_HEAD_BUDGET", "lots", 1);
  EXPECT_EXIT(init_head_budget(), ::testing::ExitedWithCode(2), "tally head budget invalid: lots");
  ::unsetenv("TALLY_HEAD_BUDGET");
}

}  // namespace
}  // namespace tally::server

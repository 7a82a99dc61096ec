#include "auth/hash_threads.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tally::auth {
namespace {

// Spins until the threads hold exactly `waiting` queued jobs; bounded by the test's time-out.
void until_waiting(const HashThreads& threads, std::size_t waiting) {
  while (threads.load().waiting != waiting) std::this_thread::yield();
}

// Jobs start in the order they were submitted, whoever submitted them.
TEST(HashThreads, StartsJobsInArrivalOrder) {
  HashThreads threads(1);
  std::atomic<bool> release{false};
  std::vector<int> order;  // written by the one hash thread only
  std::vector<std::thread> callers;
  callers.emplace_back([&] {
    threads.run([&](crypt_data&) {
      while (!release.load()) std::this_thread::yield();
      order.push_back(0);
    });
  });
  while (threads.load().computations != 1) std::this_thread::yield();
  constexpr int later = 8;
  for (int i = 1; i <= later; ++i) {
    callers.emplace_back([&, i] { threads.run([&, i](crypt_data&) { order.push_back(i); }); });
    until_waiting(threads, static_cast<std::size_t>(i));
  }
  release = true;
  for (auto& c : callers) c.join();
  std::vector<int> expected;
  for (int i = 0; i <= later; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
  const auto load = threads.load();
  EXPECT_EQ(load.computations, later + 1u);
  EXPECT_EQ(load.peak_in_flight, 1u);
  EXPECT_EQ(load.waiting, 0u);
}

// A job runs on a hash thread with a crypt state that starts cleared every time, and no
// more jobs run at once than there are threads.
TEST(HashThreads, RunsJobsOnItsOwnThreadsWithAClearedState) {
  HashThreads threads(2);
  std::atomic<int> on_caller{0};
  std::atomic<int> dirty{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&] {
      const auto caller = std::this_thread::get_id();
      for (int r = 0; r < 20; ++r) {
        threads.run([&](crypt_data& state) {
          if (std::this_thread::get_id() == caller) on_caller.fetch_add(1);
          const auto* bytes = reinterpret_cast<const unsigned char*>(&state);
          for (std::size_t b = 0; b < sizeof state; ++b) {
            if (bytes[b] != 0) {
              dirty.fetch_add(1);
              break;
            }
          }
          state.output[0] = 'x';  // left for the next job to find, if it is not cleared
        });
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(on_caller.load(), 0);
  EXPECT_EQ(dirty.load(), 0);
  EXPECT_EQ(threads.load().computations, 120u);
  EXPECT_LE(threads.load().peak_in_flight, 2u);
  EXPECT_EQ(threads.load().slots, 2u);
}

}  // namespace
}  // namespace tally::auth

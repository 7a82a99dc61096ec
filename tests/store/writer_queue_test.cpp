// One writer at a time, in arrival order, each wait bounded.
#include "store/writer_queue.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tally::store {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(WriterQueue, WritersTakeTurnsInArrivalOrderOneAtATime) {
  WriterQueue queue;
  // With the turn taken here, none of the threads below can get in, so they all have to queue.
  ASSERT_TRUE(queue.enter(Clock::now() + 1s));  // hold the turn while the others line up

  constexpr int writers = 8;
  std::mutex order_mu;
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < writers; ++i) {
    threads.emplace_back([&, i] {
      WriterTurn turn;
      // Nothing in the thread calls leave; the turn goes back when the WriterTurn is destroyed,
      // after inside has been lowered.
      ASSERT_TRUE(turn.take(queue, Clock::now() + 10s));
      int now = ++inside;
      most_inside = std::max(most_inside.load(), now);
      {
        std::lock_guard lock(order_mu);
        order.push_back(i);
      }
      // Stays inside for a moment so that a second writer let in too early would raise the count
      // above one.
      std::this_thread::sleep_for(1ms);
      --inside;
    });
    // Arrive one after another: the next thread starts once this one is in the queue.
    const auto give_up = Clock::now() + 10s;
    // The holder is not counted as waiting, so i + 1 means this thread has joined. Without this
    // wait the start order would not fix the arrival order.
    while (queue.waiting() != static_cast<std::size_t>(i + 1) && Clock::now() < give_up) {
      std::this_thread::yield();
    }
    EXPECT_EQ(queue.waiting(), static_cast<std::size_t>(i + 1));
  }
  // Lets the first writer in; each one then makes way for the next.
  queue.leave();
  for (auto& t : threads) t.join();

  std::vector<int> expected(writers);
  for (int i = 0; i < writers; ++i) expected[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(order, expected);
  EXPECT_EQ(most_inside.load(), 1);
}

TEST(WriterQueue, AWriterThatWaitsTooLongLeavesTheQueueWithoutBlockingOthers) {
  WriterQueue queue;
  ASSERT_TRUE(queue.enter(Clock::now() + 1s));
  auto start = Clock::now();
  // The turn is still held from the line above, so this can only time out, and not before its 50
  // ms are over.
  EXPECT_FALSE(queue.enter(Clock::now() + 50ms));
  EXPECT_GE(Clock::now() - start, 50ms);

  std::atomic<bool> later_got_turn{false};
  std::thread later([&] {
    WriterTurn turn;
    later_got_turn = turn.take(queue, Clock::now() + 5s);
  });
  // Gives the thread time to queue behind the place the timed-out writer gave up.
  std::this_thread::sleep_for(20ms);
  queue.leave();
  later.join();
  EXPECT_TRUE(later_got_turn);
  // Succeeds only if the finished thread's WriterTurn released the queue.
  EXPECT_TRUE(queue.enter(Clock::now() + 1s)) << "the turn was handed back";
}

}  // namespace
}  // namespace tally::store

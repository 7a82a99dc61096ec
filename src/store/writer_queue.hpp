#pragma once
// Orders this process's writers to one database file: one insert steps at a time, in
// the order the writers arrived. Without it, concurrent writers meet SQLite's file lock
// and back off in its busy handler, which sleeps in growing steps: under 64 concurrent
// writers that both lowered throughput and let some inserts run out of the busy time-out
// while the disk was idle. Each wait here is bounded by the same time-out.
#include <chrono>
#include <cstdint>
#include <deque>

#include "base/thread_annotations.hpp"

namespace tally::store {

class WriterQueue {
 public:
  // Waits for this writer's turn. True when it is ours (call leave() after), false when
  // deadline passed first (the writer is then out of the queue).
  bool enter(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_);
  void leave() EXCLUDES(mu_);

 private:
  bool is_turn_of(std::uint64_t ticket) const REQUIRES(mu_) {
    return !busy_ && waiting_.front() == ticket;
  }

  mutable Mutex mu_;
  CondVar turn_changed_;
  bool busy_ GUARDED_BY(mu_) = false;
  std::deque<std::uint64_t> waiting_ GUARDED_BY(mu_);  // tickets in arrival order
  std::uint64_t next_ticket_ GUARDED_BY(mu_) = 0;
};

// A turn held for the scope that took it.
class WriterTurn {
 public:
  WriterTurn() = default;
  WriterTurn(const WriterTurn&) = delete;
  WriterTurn& operator=(const WriterTurn&) = delete;
  ~WriterTurn() {
    if (queue_) queue_->leave();
  }
  bool take(WriterQueue& queue, std::chrono::steady_clock::time_point deadline) {
    if (!queue.enter(deadline)) return false;
    queue_ = &queue;
    return true;
  }

 private:
  WriterQueue* queue_ = nullptr;
};

}  // namespace tally::store

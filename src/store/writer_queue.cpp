#include "store/writer_queue.hpp"

#include <algorithm>

namespace tally::store {

bool WriterQueue::enter(std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(mu_);
  const std::uint64_t ticket = next_ticket_++;
  waiting_.push_back(ticket);
  bool ours = is_turn_of(ticket);
  while (!ours) {
    const bool timed_out = turn_changed_.wait_until(mu_, deadline) == std::cv_status::timeout;
    ours = is_turn_of(ticket);
    if (timed_out) break;
  }
  if (!ours) {
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
    // The writer behind us may be first now.
    turn_changed_.notify_all();
    return false;
  }
  waiting_.pop_front();
  busy_ = true;
  return true;
}

// Every waiter is woken, not only the next one. Handing the turn straight to the next
// writer lets inserts hold the file's write lock back to back, and in rollback-journal
// mode readers, who wait for it in SQLite's busy handler with sleeps of up to 100 ms,
// then starve past the busy time-out. Measured with bench/soak.sh (256 connections, all
// five routes): waking only the next writer gave 13 replies of 500 or 304 and a slowest
// reply of 8.9 s; waking all gave none, slowest 2.2 s, for about 30% fewer inserts/s
// under 64 pure writers.
void WriterQueue::leave() {
  {
    MutexLock lock(mu_);
    busy_ = false;
  }
  turn_changed_.notify_all();
}

}  // namespace tally::store

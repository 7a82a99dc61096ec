#include "store/writer_queue.hpp"

#include <algorithm>

namespace tally::store {

bool WriterQueue::enter(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  const std::uint64_t ticket = next_ticket_++;
  waiting_.push_back(ticket);
  bool ours = turn_changed_.wait_until(
      lock, deadline, [&] { return !busy_ && waiting_.front() == ticket; });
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

void WriterQueue::leave() {
  {
    std::lock_guard lock(mu_);
    busy_ = false;
  }
  turn_changed_.notify_all();
}

}  // namespace tally::store

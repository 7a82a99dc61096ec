#include "store/writer_queue.hpp"

#include <algorithm>

namespace tally::store {

bool WriterQueue::enter(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  Waiter self;
  waiting_.push_back(&self);
  bool ours = self.wake.wait_until(lock, deadline,
                                   [&] { return !busy_ && waiting_.front() == &self; });
  if (!ours) {
    bool was_first = waiting_.front() == &self;
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &self));
    if (was_first && !busy_) wake_first();
    return false;
  }
  waiting_.pop_front();
  busy_ = true;
  return true;
}

void WriterQueue::leave() {
  std::lock_guard lock(mu_);
  busy_ = false;
  wake_first();
}

void WriterQueue::wake_first() {
  if (!waiting_.empty()) waiting_.front()->wake.notify_one();
}

}  // namespace tally::store

#include "base/suspend.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace tally {

namespace {
thread_local Suspender* running_suspender = nullptr;

// Milliseconds until deadline for poll(), rounded up so that it never wakes early; -1
// without one.
int poll_timeout(std::optional<SteadyTime> deadline) {
  if (!deadline) return -1;
  const auto left = *deadline - SteadyClock::now();
  if (left <= SteadyClock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, 1'000'000));
}
}  // namespace

__attribute__((noinline)) Suspender* current_suspender() { return running_suspender; }

__attribute__((noinline)) void set_current_suspender(Suspender* suspender) {
  running_suspender = suspender;
}

bool wait_fd(int fd, short events, std::optional<SteadyTime> deadline) {
  if (Suspender* suspender = current_suspender()) return suspender->wait_fd(fd, events, deadline);
  for (;;) {
    pollfd p{fd, events, 0};
    const int ready = poll(&p, 1, poll_timeout(deadline));
    if (ready > 0) return true;
    if (ready == 0) {
      if (!deadline || SteadyClock::now() >= *deadline) return false;
      continue;
    }
    // EINTR retries; anything else means the descriptor is unusable, which the caller
    // finds out from its next call on it.
    if (errno != EINTR) return true;
  }
}

void sleep_until(SteadyTime deadline) {
  if (Suspender* suspender = current_suspender()) {
    while (SteadyClock::now() < deadline) {
      (void)suspender->suspend(deadline, [](const Resumer&) {});
    }
    return;
  }
  std::this_thread::sleep_until(deadline);
}

bool Signal::wait_until(std::optional<SteadyTime> deadline) {
  Suspender* suspender = current_suspender();
  if (suspender) return wait_suspended(*suspender, deadline);
  MutexLock lock(mu_);
  while (!given_) {
    if (!deadline) {
      changed_.wait_until(mu_, SteadyTime::max());
    } else if (changed_.wait_until(mu_, *deadline) == std::cv_status::timeout) {
      break;
    }
  }
  return given_;
}

// The lock is not held across the switch: publishing runs on the worker once the fiber
// has left its stack, and takes it there.
bool Signal::wait_suspended(Suspender& suspender, std::optional<SteadyTime> deadline) {
  {
    MutexLock lock(mu_);
    if (given_) return true;
  }
  (void)suspender.suspend(deadline, [this](const Resumer& resumer) {
    MutexLock published(mu_);
    if (given_) {
      (void)resumer.resume();
    } else {
      waiter_ = resumer;
    }
  });
  MutexLock lock(mu_);
  waiter_ = Resumer{};
  return given_;
}

void Signal::notify() {
  MutexLock lock(mu_);
  given_ = true;
  // Resumed under the lock: once it is let go the waiter may destroy this Signal.
  if (waiter_) (void)waiter_.resume();
  changed_.notify_all();
}

bool FifoGate::enter(std::optional<SteadyTime> deadline) {
  Signal handed;
  {
    MutexLock lock(mu_);
    if (free_ > 0 && queue_.empty()) {
      --free_;
      return true;
    }
    queue_.push_back(&handed);
  }
  if (handed.wait_until(deadline)) return true;
  MutexLock lock(mu_);
  const auto mine = std::find(queue_.begin(), queue_.end(), &handed);
  if (mine == queue_.end()) return true;  // handed over as the deadline passed
  queue_.erase(mine);
  return false;
}

void FifoGate::leave() {
  MutexLock lock(mu_);
  if (queue_.empty()) {
    ++free_;
    return;
  }
  Signal* next = queue_.front();
  queue_.pop_front();
  // Under the gate's lock, so that a waiter whose deadline passes meanwhile finds itself
  // out of the queue only once the place is its own.
  next->notify();
}

std::size_t FifoGate::waiting() const {
  MutexLock lock(mu_);
  return queue_.size();
}

}  // namespace tally

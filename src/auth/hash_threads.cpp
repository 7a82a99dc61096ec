/*
 * Runs hash jobs on a fixed set of threads fed by one first-in, first-out queue. A caller queues a
 * pointer to a job on its own stack and waits on that job's signal; a thread takes the job,
 * computes, updates the counters and signals. One mutex guards the queue, the stop flag and the
 * counters, and is released while a hash is computed.
 */
#include "auth/hash_threads.hpp"

#include <cstdio>
#include <cstring>  // explicit_bzero
#include <system_error>

namespace tally::auth {

HashThreads::HashThreads(std::size_t slots) {
  const std::size_t wanted = slots > 0 ? slots : 1;
  threads_.reserve(wanted);
  for (std::size_t i = 0; i < wanted; ++i) {
    try {
      threads_.emplace_back([this] { serve(); });
    } catch (const std::system_error& e) {
      std::fprintf(stderr,
                   "tally: cannot start password hash thread %zu of %zu (%s); serving with %zu\n",
                   i + 1, wanted, e.what(), threads_.size());
      break;
    }
  }
  // The gate exists only when no thread does, so run() can pick its path by this pointer without
  // taking the lock.
  if (threads_.empty()) own_turn_ = std::make_unique<FifoGate>(1);
}

HashThreads::~HashThreads() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  // Wakes every idle thread, since each must see the flag before its join can return.
  queued_.notify_all();
  for (auto& t : threads_) t.join();
}

void HashThreads::run(FunctionRef<void(crypt_data&)> job) {
  Job mine{job, {}};
  if (own_turn_) {
    GatePlace place;
    (void)place.take(*own_turn_);
    auto state = std::make_unique<crypt_data>();
    run_one(mine, *state);
    return;
  }
  {
    MutexLock lock(mu_);
    queue_.push_back(&mine);
  }
  queued_.notify_one();
  mine.done.wait();
}

void HashThreads::serve() {
  // On the heap: it is 32 KiB, and kept for the thread's life.
  auto state = std::make_unique<crypt_data>();
  for (;;) {
    Job* job = nullptr;
    {
      MutexLock lock(mu_);
      while (queue_.empty() && !stopping_) queued_.wait_until(mu_, SteadyTime::max());
      if (queue_.empty()) return;  // stopping, and nothing left to do
      job = queue_.front();
      queue_.pop_front();
    }
    run_one(*job, *state);
  }
}

void HashThreads::run_one(Job& job, crypt_data& state) {
  {
    MutexLock lock(mu_);
    ++computations_;
    if (++in_flight_ > peak_in_flight_) peak_in_flight_ = in_flight_;
  }
  job.work(state);
  // The state is reused by the thread's next job, so nothing of this one may stay in it.
  explicit_bzero(&state, sizeof state);
  {
    MutexLock lock(mu_);
    --in_flight_;
  }
  // Last: the job lives on its caller's stack, which may be gone once this returns.
  job.done.notify();
}

HashThreadsLoad HashThreads::load() const {
  MutexLock lock(mu_);
  // Without threads the callers still compute one at a time, which counts as one slot.
  return {static_cast<unsigned>(threads_.empty() ? 1 : threads_.size()), peak_in_flight_,
          computations_, queue_.size()};
}

}  // namespace tally::auth

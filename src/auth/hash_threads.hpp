#pragma once
// The threads that compute password hashes, served in turn.
//
// A verification is about 25 ms of CPU and 16 MiB of memory. Run on a server worker it
// would hold that worker, and with it every connection waiting for one, for its whole
// length; so verifications run here, on a fixed set of threads fed by one queue in
// arrival order, and the caller waits on a Signal: inside a request's fiber that
// suspends the request and frees its worker, elsewhere (tally-admin, tests) it blocks.
// The kernel then shares the cores between the hash threads and the workers, and a
// cheap request never waits behind a hash.
#include <crypt.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "base/suspend.hpp"
#include "base/thread_annotations.hpp"

namespace tally::auth {

// How a HashThreads has been used: its threads, the largest number of jobs that ever ran
// at the same time, how many jobs have started in all, and how many wait now.
struct HashThreadsLoad {
  unsigned slots = 0;
  unsigned peak_in_flight = 0;
  std::uint64_t computations = 0;
  std::size_t waiting = 0;
};

class HashThreads {
 public:
  // Starts up to slots threads (at least 1 is asked for). A thread that cannot be started
  // is said once on stderr and the others serve; with none at all, each job runs on its
  // caller, one at a time.
  explicit HashThreads(std::size_t slots);
  // Runs the jobs still queued, then stops and joins the threads.
  ~HashThreads();
  HashThreads(const HashThreads&) = delete;
  HashThreads& operator=(const HashThreads&) = delete;

  // Runs job on a hash thread with that thread's crypt state, once every job that was
  // submitted before it has started, and returns when it has finished. The state is
  // cleared after every job. Waits (suspends a fiber, blocks a thread) meanwhile; the
  // caller must hold no Mutex.
  void run(FunctionRef<void(crypt_data&)> job) EXCLUDES(mu_);

  HashThreadsLoad load() const EXCLUDES(mu_);

 private:
  struct Job {
    FunctionRef<void(crypt_data&)> work;
    Signal done;
  };

  void serve() EXCLUDES(mu_);
  void run_one(Job& job, crypt_data& state) EXCLUDES(mu_);

  mutable Mutex mu_;
  CondVar queued_;
  std::deque<Job*> queue_ GUARDED_BY(mu_);  // in arrival order
  bool stopping_ GUARDED_BY(mu_) = false;
  unsigned in_flight_ GUARDED_BY(mu_) = 0;
  unsigned peak_in_flight_ GUARDED_BY(mu_) = 0;
  std::uint64_t computations_ GUARDED_BY(mu_) = 0;
  std::vector<std::thread> threads_;
  // Used only when no thread could be started: the callers take turns with it.
  std::unique_ptr<FifoGate> own_turn_;
};

}  // namespace tally::auth

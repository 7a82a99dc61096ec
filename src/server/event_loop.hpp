#pragma once
// Parks waiting connections in epoll and resumes each one on a worker thread when its
// socket becomes readable. A parked connection costs no thread: only its own small state
// and the kernel's entry for the descriptor.
//
// Workers take turns in epoll_wait, one event per call, and every descriptor is armed
// for exactly one event (EPOLLONESHOT), so a connection is only ever in one worker's
// hands. The worker that parks a connection goes straight back to epoll_wait and often
// picks up the next event itself, with no hand-off between threads. Whenever a worker
// takes an event and no other worker is left waiting, it starts one more before it
// serves: a request that blocks (a slow body, a database lock) never keeps a ready
// connection waiting, and there is no upper limit. A worker that waits idle_exit
// without an event exits, as long as more than `reserve` workers are left and another
// one is still waiting.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <mutex>

namespace tally::http {

// What the loop resumes: implemented by the connection.
class Parked {
 public:
  // Runs on a worker when the parked descriptor is readable, hung up or failed. The loop
  // no longer holds the object: resume() parks it again or disposes of it.
  virtual void resume() = 0;

 protected:
  virtual ~Parked() = default;

 private:
  friend class EventLoop;
  // Held while the descriptor is armed, and taken once by the worker that resumes. The
  // kernel already orders the parking thread's writes before the resuming worker's
  // reads, but race detectors cannot see through epoll; the worker may also take the
  // event before epoll_ctl has returned on the parking thread. Uncontended almost always.
  std::mutex handoff_;
};

struct WorkerSettings {
  std::size_t reserve = 4;                       // idle workers kept for the next burst
  std::chrono::milliseconds idle_exit{10'000};   // how long a surplus worker may idle
  std::size_t stack_size = 256 * 1024;           // nothing on a worker recurses per input
};

class EventLoop {
 public:
  explicit EventLoop(WorkerSettings settings = {});
  // Requires stop() to have returned, or start() never to have succeeded.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Creates the epoll instance and the wake-up descriptor. Gives the errno on failure.
  std::expected<void, int> open();
  // Starts the reserve of workers (at least one). Requires open(). Gives the errno of a
  // thread's creation; the workers started so far keep running, and calling again
  // starts the rest.
  std::expected<void, int> start();
  // Arms fd for one event that resumes `parked` on a worker: readable, hung up or failed.
  // first: the descriptor is not yet known to the loop. Gives the errno of epoll_ctl;
  // then nothing will resume `parked`. Thread-safe.
  std::expected<void, int> park(int fd, Parked& parked, bool first);
  // Makes every worker exit once it is back from the event it is serving and waits until
  // all have. Events still pending are not delivered: the caller ends what it parked.
  void stop();

  // Live workers, and those of them waiting for an event, for tests and measurements.
  // Thread-safe.
  std::size_t workers() const;
  std::size_t idle_workers() const { return static_cast<std::size_t>(waiting_.load()); }

 private:
  static void* worker_main(void* self);
  void work();
  std::expected<void, int> spawn();
  void spawn_after_taking();
  bool retire();
  void exited();

  const WorkerSettings settings_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;  // readable once stop() runs; level-triggered, so every worker sees it
  std::atomic<bool> stopping_{false};
  // Workers in epoll_wait or about to enter it; a taker that brings it to zero spawns.
  std::atomic<long> waiting_{0};
  mutable std::mutex mutex_;
  std::condition_variable all_exited_;
  std::size_t live_ = 0;  // REQUIRES: mutex_ held
};

}  // namespace tally::http

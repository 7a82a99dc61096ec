#pragma once
// Parks waiting connections in epoll and resumes each one on a worker thread when its
// socket becomes readable. A parked connection costs no thread: only its own small state
// and the kernel's entry for the descriptor.
//
// The loop is split into groups, one per worker of the reserve. Each group has its own
// epoll instance and its own workers; a connection joins one group, in turn, when it is
// first parked, and stays there. Every worker of one epoll instance takes its lock to
// wait and to re-arm, so one instance shared by all workers spent a third of the
// server's time spinning on that lock under load; a group shares it with a few.
//
// Within a group, workers take turns in epoll_wait, one event per call, and every
// descriptor is armed for exactly one event (EPOLLONESHOT), so a connection is only
// ever in one worker's hands. The worker that parks a connection goes straight back to
// epoll_wait and often picks up the next event itself, with no hand-off between
// threads. Whenever a worker takes an event and no other worker of its group is left
// waiting, it starts one more in that group before it serves: a request that blocks (a
// slow body, a database lock) never keeps a ready connection waiting, and there is no
// upper limit. A worker that waits idle_exit without an event exits, as long as its
// group keeps another one waiting; so the loop comes back to one worker per group.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <memory>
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
  std::size_t group_ = 0;  // set when first parked; only the holder reads it
};

struct WorkerSettings {
  // Idle workers kept for the next burst, and the number of groups (at least one).
  std::size_t reserve = 4;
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

  // Creates each group's epoll instance and the wake-up descriptor. Gives the errno on
  // failure.
  std::expected<void, int> open();
  // Starts the reserve of workers, one per group. Requires open(). Gives the errno of a
  // thread's creation; the workers started so far keep running, and calling again
  // starts the rest.
  std::expected<void, int> start();
  // Arms fd for one event that resumes `parked` on a worker: readable, hung up or failed.
  // first: the descriptor is not yet known to the loop; it joins the next group in turn.
  // Gives the errno of epoll_ctl; then nothing will resume `parked`. Thread-safe.
  std::expected<void, int> park(int fd, Parked& parked, bool first);
  // Makes every worker exit once it is back from the event it is serving and waits until
  // all have. Events still pending are not delivered: the caller ends what it parked.
  void stop();

  // Live workers, and those of them waiting for an event, for tests and measurements.
  // Thread-safe.
  std::size_t workers() const;
  std::size_t idle_workers() const;

 private:
  struct Group {
    int epoll_fd = -1;
    // Workers in epoll_wait or about to enter it; a taker that brings it to zero spawns.
    std::atomic<long> waiting{0};
    std::size_t live = 0;  // REQUIRES: EventLoop::mutex_ held
  };
  struct Start {
    EventLoop* loop;
    Group* group;
  };

  static void* worker_main(void* start);
  void work(Group& group);
  std::expected<void, int> spawn(Group& group);
  void spawn_after_taking(Group& group);
  bool retire(Group& group);
  void exited(Group& group);

  const WorkerSettings settings_;
  const std::size_t group_count_;
  std::unique_ptr<Group[]> groups_;
  std::atomic<std::size_t> next_group_{0};
  int wake_fd_ = -1;  // readable once stop() runs; level-triggered, so every worker sees it
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::condition_variable all_exited_;
  std::size_t live_ = 0;  // REQUIRES: mutex_ held
};

}  // namespace tally::http

#pragma once
// Parks waiting connections in epoll and serves each one on a worker thread when its
// socket becomes readable. A parked connection costs no thread: only its own small state
// and the kernel's entry for the descriptor.
//
// As many workers serve as the process may use CPUs, one per group; each group has its
// own epoll instance, and a connection joins one group, in turn, when it is first parked.
// A connection being served runs its request on a fiber (base/fiber.hpp). Every wait of
// the request (body bytes, room for the reply, the writer turn, the hash gate, SQLite's
// busy wait) suspends the fiber through base/suspend.hpp and the worker goes on with
// other connections; the wait arms an epoll event, a deadline or a Resumer, and whichever
// comes first continues the request, on any worker of its group.
//
// A wait that cannot be suspended (disk I/O inside SQLite, a lock taken by plain code)
// holds its worker. A watchdog looks at every worker each millisecond: when one has been
// sleeping in the kernel on one connection for longer than `stall` and its group has no
// worker left waiting for events, the group gets one more, up to max_spares; when one
// is waiting and work is due in the group, that one is woken. A surplus worker leaves
// after idle_exit without an event, while another worker of its group waits.
//
// Each arming of a connection has a ticket: the connection's slot in a table that lives
// as long as the loop, and a serial that every arming advances. An event, a deadline or
// a Resumer claims the connection with the ticket it was given; only the first claim of
// the latest arming succeeds, so a late event never touches a connection that moved on
// or is gone.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <queue>
#include <vector>

#include "base/suspend.hpp"
#include "base/thread_annotations.hpp"

namespace tally::server {

// How a connection came to be resumed.
enum class Woken : std::uint8_t { event, deadline, resumed };

// What the loop resumes: implemented by the connection.
class Parked {
 public:
  // Runs on a worker once the connection is claimed. The loop no longer holds it:
  // resume() arms it again, parks it, or disposes of it.
  virtual void resume() = 0;
  // How the claim that led to this resume() came about.
  Woken woken() const { return woken_; }

 protected:
  virtual ~Parked() = default;

 private:
  friend class EventLoop;
  std::uint32_t slot_ = 0;  // 0 until first parked
  std::size_t group_ = 0;
  Woken woken_ = Woken::event;
};

struct WorkerSettings {
  // Workers that serve, one per group; 0 for as many as the CPUs the process may use.
  std::size_t workers = 0;
  // How long a surplus worker may wait for an event before it leaves.
  std::chrono::milliseconds idle_exit{1'000};
  // How long a worker may sleep in the kernel on one connection before its group gets
  // another worker.
  std::chrono::microseconds stall{3'000};
  std::size_t stack_size = 256 * 1024;  // of a worker thread; requests run on fibers
};

class EventLoop final : public ResumeTarget {
 public:
  explicit EventLoop(WorkerSettings settings = {});
  // Requires stop() to have returned, or start() never to have succeeded.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Creates each group's epoll instance and the wake-up descriptors. Gives the errno on
  // failure.
  std::expected<void, int> open();
  // Starts one worker per group that has none, and the watchdog. Requires open(). When
  // some workers start and then one cannot, says so once on the console and serves with
  // those there are. Gives the errno of a thread's creation when no worker or the
  // watchdog could be started; the threads started so far keep running, and calling
  // again starts the rest.
  std::expected<void, int> start();
  // Arms fd for one event that resumes `parked` on a worker: readable, hung up or failed.
  // first: the connection is new to the loop; it gets its slot and joins the next group
  // in turn. Gives the errno of epoll_ctl, or ENOMEM for no slot; then nothing will
  // resume `parked`, and when first it has left the loop already (no forget() needed).
  // Called by the connection's holder.
  std::expected<void, int> park(int fd, Parked& parked, bool first);
  // The connection leaves the loop: no ticket of it claims anything from now on. Called
  // by its holder, before it is destroyed.
  void forget(Parked& parked);

  // Arms one wait of the connection, called by its holder on a worker once its fiber has
  // left its stack: the events of fd (0 for none; fd must be the descriptor it was
  // parked with), then publish with the Resumer of this arming, then the deadline, if
  // any. Once this returns, or publish has handed the Resumer on, the connection may be
  // resumed on another worker. On a failed epoll_ctl it is resumed as if fd were ready.
  void arm_wait(Parked& parked, int fd, short events, std::optional<SteadyTime> deadline,
                const FunctionRef<void(const Resumer&)>* publish);
  // ResumeTarget: claims the connection armed under ticket and queues it on its group.
  bool resume(std::uint64_t ticket) override;

  // Makes every worker exit once it is back from what it is serving, stops the
  // watchdog, and waits until all have. Events still pending are not delivered: the
  // caller ends what it parked.
  void stop();

  // Live workers, and those of them waiting for an event, for tests and measurements.
  // Thread-safe.
  std::size_t workers() const EXCLUDES(mutex_);
  std::size_t idle_workers() const;

 private:
  struct Slot;
  struct Worker;
  struct Timer {
    SteadyTime when;
    std::uint64_t ticket;
    bool operator>(const Timer& other) const { return when > other.when; }
  };
  struct Group {
    int epoll_fd = -1;
    int ready_fd = -1;  // an eventfd: readable when ready gained an entry from outside
    // Workers in epoll_wait or about to enter it.
    std::atomic<long> waiting{0};
    Mutex mu;
    std::deque<Parked*> ready GUARDED_BY(mu);  // claimed, waiting for a worker
    std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers GUARDED_BY(mu);
  };

  static void* worker_main(void* worker);
  void work(Worker& self);
  void run_ready(Group& group, Worker& self);
  void dispatch(Group& group, std::uint64_t data);
  void fire_due_timers(Group& group);
  int wait_timeout(Group& group);
  // Starts a worker for group. Gives ECANCELED once stop() has begun, or the errno of
  // the thread's creation.
  std::expected<void, int> spawn(std::size_t group) EXCLUDES(mutex_);
  bool retire(Worker& self) EXCLUDES(mutex_);
  void leave(Worker& self) EXCLUDES(mutex_);
  void drop_worker(Worker& self) REQUIRES(mutex_);
  void watch();
  void check_stalls() EXCLUDES(mutex_);
  void failed_wait(Worker& self, int err);
  // The live workers of group.
  std::size_t workers_of(std::size_t group) const REQUIRES(mutex_);
  // Spares a group may have beside its worker: more threads do not make a disk that
  // every one of them waits for any faster, and under a burst of page faults or memory
  // pressure each new one would stall the same way.
  static constexpr std::size_t max_spares = 4;
  void report_spawn_failure(int err) EXCLUDES(mutex_);

  Slot& slot(std::uint32_t index) const;
  std::uint32_t take_slot(Parked& parked) EXCLUDES(slots_mu_);
  std::uint64_t next_ticket(Parked& parked);
  Parked* claim(std::uint64_t ticket, Woken how);
  void queue_ready(Group& group, Parked& parked);
  // Wakes a worker of group that waits in epoll, if any; a spurious wake finds the queue
  // empty and waits again.
  static void wake(Group& group);

  const WorkerSettings settings_;
  const std::size_t group_count_;
  std::unique_ptr<Group[]> groups_;
  std::atomic<std::size_t> next_group_{0};
  std::atomic<std::size_t> serving_groups_{0};  // those with a worker, a prefix of groups_
  int stop_fd_ = -1;  // readable once stop() runs; level-triggered, so every worker sees it
  std::atomic<bool> stopping_{false};

  // The slot table, in chunks that are never freed (see the top of this file).
  static constexpr std::size_t chunk_slots = 4096;
  static constexpr std::size_t max_chunks = 4096;
  std::unique_ptr<std::atomic<Slot*>[]> chunks_;
  Mutex slots_mu_;
  std::uint32_t next_slot_ GUARDED_BY(slots_mu_) = 1;  // 0 means none
  std::vector<std::uint32_t> free_slots_ GUARDED_BY(slots_mu_);

  mutable Mutex mutex_;
  CondVar all_exited_;
  std::vector<std::unique_ptr<Worker>> workers_ GUARDED_BY(mutex_);  // live ones
  bool watching_ GUARDED_BY(mutex_) = false;
  bool spawn_failure_reported_ GUARDED_BY(mutex_) = false;
  pthread_t watchdog_{};
};

}  // namespace tally::server

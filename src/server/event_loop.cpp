#include "server/event_loop.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/affinity.hpp"
#include "base/errno_text.hpp"
#include "log/mode.hpp"

namespace tally::server {

namespace {

// epoll data that is not a ticket: tickets have a slot index of at least 1.
constexpr std::uint64_t stop_marker = 0;
constexpr std::uint64_t ready_marker = 1;
constexpr int events_per_wait = 32;
constexpr auto failed_wait_pause = std::chrono::milliseconds(10);

std::uint32_t ticket_slot(std::uint64_t ticket) { return static_cast<std::uint32_t>(ticket >> 32); }
std::uint32_t ticket_serial(std::uint64_t ticket) { return static_cast<std::uint32_t>(ticket); }

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch())
      .count();
}

// The group of the worker whose loop runs on this thread, if any. What the loop itself
// queues there (outside any fiber) it serves before it waits again, with no wake-up;
// should it block on the first of them, the watchdog wakes a worker that waits.
thread_local void* looping_group = nullptr;

// What the watchdog reads of a worker's thread: whether it is sleeping in the kernel
// (its state is not R, running or runnable) and the CPU time it has had, in ns.
struct ThreadSample {
  bool sleeping = false;
  std::uint64_t ran_ns = 0;
};

// The first line of a small /proc file, or "" when it cannot be read.
std::string read_proc(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char text[512];
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  return got > 0 ? std::string(text, static_cast<std::size_t>(got)) : std::string();
}

std::optional<ThreadSample> sample_thread(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  const std::string stat = read_proc(path);
  // The command name in parentheses may hold anything: the state follows the last ')'.
  const std::size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return std::nullopt;
  std::snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", static_cast<int>(tid));
  const std::string schedstat = read_proc(path);
  if (schedstat.empty()) return std::nullopt;
  return ThreadSample{stat[paren + 2] != 'R', std::strtoull(schedstat.c_str(), nullptr, 10)};
}

}  // namespace

// word: the serial of the latest arming, shifted left by one, and 1 while it is armed
// and not yet claimed.
//
// handoff is held while the descriptor is armed in epoll, and taken once by a worker that
// claims through an epoll event. The kernel already orders the arming thread's writes
// before the claiming worker's reads, but race detectors cannot see through epoll; the
// event may also arrive before epoll_ctl has returned on the arming thread. Uncontended
// almost always.
struct EventLoop::Slot {
  std::atomic<std::uint64_t> word{0};
  std::atomic<Parked*> parked{nullptr};
  Mutex handoff;
};

struct EventLoop::Worker {
  EventLoop* loop = nullptr;
  std::size_t group = 0;
  std::atomic<pid_t> tid{0};
  // When the connection it serves now was resumed, in steady nanoseconds; 0 between.
  std::atomic<std::int64_t> busy_since{0};
  // The watchdog's own notes, touched only by its thread, which holds EventLoop::mutex_
  // meanwhile so that the worker cannot leave: the busy period it last looked at, the CPU
  // time the thread had then, and since when that has not grown.
  std::int64_t watched_busy = 0;
  std::uint64_t watched_ran_ns = 0;
  std::int64_t idle_cpu_since = 0;
  bool wait_failure_reported = false;  // its own thread only
};

EventLoop::EventLoop(WorkerSettings settings)
    : settings_(settings),
      group_count_(settings.workers > 0 ? settings.workers : affinity_cpus()),
      groups_(std::make_unique<Group[]>(group_count_)),
      chunks_(std::make_unique<std::atomic<Slot*>[]>(max_chunks)) {}

EventLoop::~EventLoop() {
  if (stop_fd_ >= 0) ::close(stop_fd_);
  for (std::size_t i = 0; i < group_count_; ++i) {
    if (groups_[i].epoll_fd >= 0) ::close(groups_[i].epoll_fd);
    if (groups_[i].ready_fd >= 0) ::close(groups_[i].ready_fd);
  }
  for (std::size_t i = 0; i < max_chunks; ++i) delete[] chunks_[i].load();
}

std::expected<void, int> EventLoop::open() {
  stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) return std::unexpected(errno);
  for (std::size_t i = 0; i < group_count_; ++i) {
    Group& group = groups_[i];
    group.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (group.epoll_fd < 0) return std::unexpected(errno);
    group.ready_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (group.ready_fd < 0) return std::unexpected(errno);
    epoll_event stop{};
    stop.events = EPOLLIN;
    stop.data.u64 = stop_marker;
    // Edge-triggered: one worker wakes per batch of entries, and serves them all.
    epoll_event ready{};
    ready.events = EPOLLIN | EPOLLET;
    ready.data.u64 = ready_marker;
    if (epoll_ctl(group.epoll_fd, EPOLL_CTL_ADD, stop_fd_, &stop) != 0 ||
        epoll_ctl(group.epoll_fd, EPOLL_CTL_ADD, group.ready_fd, &ready) != 0) {
      return std::unexpected(errno);
    }
  }
  return {};
}

std::expected<void, int> EventLoop::start() {
  std::vector<bool> staffed(group_count_, false);
  bool watching;
  {
    MutexLock lock(mutex_);
    for (const auto& worker : workers_) staffed[worker->group] = true;
    watching = watching_;
  }
  // Groups are staffed in order, and connections join only staffed ones: when a worker
  // cannot be started, the groups before it serve everything.
  std::size_t serving = 0;
  for (; serving < group_count_; ++serving) {
    if (staffed[serving]) continue;
    if (auto spawned = spawn(serving); !spawned) {
      if (serving == 0) return spawned;
      report_spawn_failure(spawned.error());
      break;
    }
  }
  serving_groups_.store(serving, std::memory_order_release);
  if (watching) return {};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  const int err = pthread_create(
      &watchdog_, &attr,
      [](void* loop) -> void* {
        static_cast<EventLoop*>(loop)->watch();
        return nullptr;
      },
      this);
  pthread_attr_destroy(&attr);
  if (err != 0) return std::unexpected(err);
  MutexLock lock(mutex_);
  watching_ = true;
  return {};
}

EventLoop::Slot& EventLoop::slot(std::uint32_t index) const {
  return chunks_[index / chunk_slots].load(std::memory_order_acquire)[index % chunk_slots];
}

std::uint32_t EventLoop::take_slot(Parked& parked) {
  std::uint32_t index;
  {
    MutexLock lock(slots_mu_);
    if (!free_slots_.empty()) {
      index = free_slots_.back();
      free_slots_.pop_back();
    } else {
      if (next_slot_ >= chunk_slots * max_chunks) throw std::bad_alloc();
      index = next_slot_++;
      std::atomic<Slot*>& chunk = chunks_[index / chunk_slots];
      if (!chunk.load(std::memory_order_relaxed)) {
        chunk.store(new Slot[chunk_slots], std::memory_order_release);
      }
    }
  }
  slot(index).parked.store(&parked, std::memory_order_release);
  return index;
}

// Called by the holder only, so no other arming races with it; a claim of an earlier
// arming fails on the changed serial.
std::uint64_t EventLoop::next_ticket(Parked& parked) {
  Slot& s = slot(parked.slot_);
  const std::uint64_t serial = (s.word.load(std::memory_order_relaxed) >> 1) + 1;
  s.word.store((serial << 1) | 1, std::memory_order_release);
  return (static_cast<std::uint64_t>(parked.slot_) << 32) | static_cast<std::uint32_t>(serial);
}

Parked* EventLoop::claim(std::uint64_t ticket, Woken how) {
  const std::uint32_t index = ticket_slot(ticket);
  if (index == 0 || index / chunk_slots >= max_chunks) return nullptr;
  if (!chunks_[index / chunk_slots].load(std::memory_order_acquire)) return nullptr;
  Slot& s = slot(index);
  std::uint64_t word = s.word.load(std::memory_order_acquire);
  if ((word & 1) == 0 || static_cast<std::uint32_t>(word >> 1) != ticket_serial(ticket)) {
    return nullptr;
  }
  if (!s.word.compare_exchange_strong(word, word & ~std::uint64_t{1}, std::memory_order_acq_rel)) {
    return nullptr;
  }
  Parked* parked = s.parked.load(std::memory_order_acquire);
  parked->woken_ = how;
  return parked;
}

std::expected<void, int> EventLoop::park(int fd, Parked& parked, bool first) {
  if (first) {
    try {
      parked.slot_ = take_slot(parked);
    } catch (const std::bad_alloc&) {
      return std::unexpected(ENOMEM);
    }
    parked.group_ = next_group_.fetch_add(1, std::memory_order_relaxed) %
                    std::max<std::size_t>(serving_groups_.load(std::memory_order_acquire), 1);
  }
  epoll_event event{};
  // EPOLLRDHUP is not asked for: a half-closed peer may still have a request to read, and
  // EOF shows as readable anyway.
  event.events = EPOLLIN | EPOLLONESHOT;
  const int epoll_fd = groups_[parked.group_].epoll_fd;
  int err = 0;
  {
    MutexLock handoff(slot(parked.slot_).handoff);
    event.data.u64 = next_ticket(parked);
    if (epoll_ctl(epoll_fd, first ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &event) != 0) err = errno;
  }
  if (err == 0) return {};
  if (first) forget(parked);
  return std::unexpected(err);
}

void EventLoop::forget(Parked& parked) {
  if (parked.slot_ == 0) return;
  Slot& s = slot(parked.slot_);
  // A new serial, unarmed: every ticket handed out so far fails to claim.
  s.word.store(((s.word.load(std::memory_order_relaxed) >> 1) + 1) << 1, std::memory_order_release);
  s.parked.store(nullptr, std::memory_order_release);
  MutexLock lock(slots_mu_);
  free_slots_.push_back(parked.slot_);
  parked.slot_ = 0;
}

// The deadline is armed last: once it is, the connection may be resumed by it on another
// worker, and publish, which lives on the fiber's stack, must have run by then.
void EventLoop::arm_wait(Parked& parked, int fd, short events, std::optional<SteadyTime> deadline,
                         const FunctionRef<void(const Resumer&)>* publish) {
  Group& group = groups_[parked.group_];
  std::uint64_t ticket;
  if (events != 0) {
    bool armed;
    {
      MutexLock handoff(slot(parked.slot_).handoff);
      ticket = next_ticket(parked);
      epoll_event event{};
      event.events = static_cast<std::uint32_t>(events) | EPOLLONESHOT;
      event.data.u64 = ticket;
      armed = epoll_ctl(group.epoll_fd, EPOLL_CTL_MOD, fd, &event) == 0;
    }
    // The next call on the descriptor meets the failure itself.
    if (!armed) {
      if (Parked* claimed = claim(ticket, Woken::event)) queue_ready(group, *claimed);
    }
  } else {
    ticket = next_ticket(parked);
  }
  if (publish) (*publish)(Resumer(*this, ticket));
  if (deadline) {
    MutexLock lock(group.mu);
    group.timers.push(Timer{*deadline, ticket});
  }
}

bool EventLoop::resume(std::uint64_t ticket) {
  Parked* parked = claim(ticket, Woken::resumed);
  if (!parked) return false;
  queue_ready(groups_[parked->group_], *parked);
  return true;
}

void EventLoop::queue_ready(Group& group, Parked& parked) {
  {
    MutexLock lock(group.mu);
    group.ready.push_back(&parked);
  }
  // A request's fiber that queues another one (handing on a turn) may then block in the
  // kernel and keep its worker from the queue: a worker waiting in epoll is woken.
  if (looping_group == &group && current_suspender() == nullptr) return;
  wake(group);
}

void EventLoop::wake(Group& group) {
  const std::uint64_t one = 1;
  (void)!write(group.ready_fd, &one, sizeof one);
}

void EventLoop::stop() {
  stopping_.store(true);
  const std::uint64_t one = 1;
  (void)!write(stop_fd_, &one, sizeof one);
  bool watching;
  {
    MutexLock lock(mutex_);
    while (!workers_.empty()) all_exited_.wait_until(mutex_, SteadyTime::max());
    watching = watching_;
    watching_ = false;
  }
  if (watching) pthread_join(watchdog_, nullptr);
}

std::size_t EventLoop::workers() const {
  MutexLock lock(mutex_);
  return workers_.size();
}

std::size_t EventLoop::idle_workers() const {
  long waiting = 0;
  for (std::size_t i = 0; i < group_count_; ++i) waiting += groups_[i].waiting.load();
  return static_cast<std::size_t>(std::max(waiting, 0L));
}

void* EventLoop::worker_main(void* worker) {
  auto* self = static_cast<Worker*>(worker);
  self->tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
  self->loop->work(*self);
  return nullptr;
}

// The new worker is counted as waiting before it exists, so that the watchdog does not
// start another one for the same gap. stop() sets stopping_ before it takes mutex_ to
// wait for the workers: tested under mutex_, it either stops this one from starting or
// makes stop() wait for it, so no worker runs on a loop that stop() has let go.
std::expected<void, int> EventLoop::spawn(std::size_t group) {
  auto worker = std::make_unique<Worker>();
  worker->loop = this;
  worker->group = group;
  Worker* raw = worker.get();
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, settings_.stack_size);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  groups_[group].waiting.fetch_add(1);
  int err;
  {
    MutexLock lock(mutex_);
    if (stopping_.load()) {
      err = ECANCELED;
    } else {
      workers_.push_back(std::move(worker));
      pthread_t thread;
      err = pthread_create(&thread, &attr, worker_main, raw);
      if (err != 0) workers_.pop_back();
    }
  }
  pthread_attr_destroy(&attr);
  if (err == 0) return {};
  groups_[group].waiting.fetch_sub(1);
  return std::unexpected(err);
}

void EventLoop::report_spawn_failure(int err) {
  std::size_t live;
  {
    MutexLock lock(mutex_);
    if (spawn_failure_reported_) return;
    spawn_failure_reported_ = true;
    live = workers_.size();
  }
  log::server_line(fmt::format("http: new worker thread: {}; serving with the {} there are",
                               errno_text_uncapitalised(err), live));
}

// A surplus worker leaves only while another one of its group stays in epoll_wait.
bool EventLoop::retire(Worker& self) {
  Group& group = groups_[self.group];
  MutexLock lock(mutex_);
  if (workers_of(self.group) <= 1) return false;
  long waiting = group.waiting.load();
  do {
    if (waiting < 2) return false;
  } while (!group.waiting.compare_exchange_weak(waiting, waiting - 1));
  drop_worker(self);
  return true;
}

void EventLoop::leave(Worker& self) {
  groups_[self.group].waiting.fetch_sub(1);
  MutexLock lock(mutex_);
  drop_worker(self);
}

// The worker leaves the live ones; stop() may be waiting for the last.
void EventLoop::drop_worker(Worker& self) {
  const auto mine = std::find_if(workers_.begin(), workers_.end(),
                                 [&](const auto& worker) { return worker.get() == &self; });
  workers_.erase(mine);
  all_exited_.notify_all();
}

void EventLoop::work(Worker& self) {
  Group& group = groups_[self.group];
  looping_group = &group;
  epoll_event events[events_per_wait];
  for (;;) {
    group.waiting.fetch_sub(1);
    run_ready(group, self);
    group.waiting.fetch_add(1);
    const int ready = epoll_wait(group.epoll_fd, events, events_per_wait, wait_timeout(group));
    if (ready < 0 && errno != EINTR) failed_wait(self, errno);
    if (stopping_.load()) break;
    if (ready < 0) continue;
    fire_due_timers(group);
    if (ready == 0) {
      bool idle;
      {
        MutexLock lock(group.mu);
        idle = group.ready.empty() && group.timers.empty();
      }
      if (idle && retire(self)) return;
      continue;
    }
    for (int i = 0; i < ready; ++i) dispatch(group, events[i].data.u64);
  }
  leave(self);
}

// A worker that left on a failed wait could leave its group with nobody to serve its
// connections, so it stays: it says so once, and tries again after a pause that keeps a
// failure that persists from spinning a core.
void EventLoop::failed_wait(Worker& self, int err) {
  if (!self.wait_failure_reported) {
    self.wait_failure_reported = true;
    log::server_line(
        fmt::format("http: epoll_wait: {}; the worker tries again", errno_text_uncapitalised(err)));
  }
  std::this_thread::sleep_for(failed_wait_pause);
}

void EventLoop::dispatch(Group& group, std::uint64_t data) {
  if (data == stop_marker) return;
  if (data == ready_marker) {
    std::uint64_t count;
    (void)!read(group.ready_fd, &count, sizeof count);
    return;
  }
  if (Parked* parked = claim(data, Woken::event)) {
    {
      MutexLock handoff(slot(parked->slot_).handoff);
    }
    queue_ready(group, *parked);
  }
}

// Every claimed connection goes through the group's queue, not straight to the worker
// that claimed it: when that worker is held by a request that blocks, another worker of
// the group serves the rest, once the watchdog has added it or, when one already waits
// in epoll, woken it (see check_stalls).
void EventLoop::run_ready(Group& group, Worker& self) {
  for (;;) {
    Parked* next;
    {
      MutexLock lock(group.mu);
      if (group.ready.empty()) return;
      next = group.ready.front();
      group.ready.pop_front();
    }
    self.busy_since.store(now_ns(), std::memory_order_relaxed);
    try {
      next->resume();
    } catch (const std::exception& failure) {
      // resume() deals with its own failures; this one would otherwise end the worker.
      log::server_line(fmt::format("http: a connection's resume failed: {}", failure.what()));
    }
    self.busy_since.store(0, std::memory_order_relaxed);
  }
}

void EventLoop::fire_due_timers(Group& group) {
  const SteadyTime now = SteadyClock::now();
  for (;;) {
    std::uint64_t ticket;
    {
      MutexLock lock(group.mu);
      if (group.timers.empty() || group.timers.top().when > now) return;
      ticket = group.timers.top().ticket;
      group.timers.pop();
    }
    if (Parked* parked = claim(ticket, Woken::deadline)) queue_ready(group, *parked);
  }
}

// Until the group's next deadline, rounded up to whole milliseconds; idle_exit when it
// has none.
int EventLoop::wait_timeout(Group& group) {
  MutexLock lock(group.mu);
  if (!group.ready.empty()) return 0;
  if (group.timers.empty()) return static_cast<int>(settings_.idle_exit.count());
  const auto left = group.timers.top().when - SteadyClock::now();
  if (left <= SteadyClock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, settings_.idle_exit.count()));
}

void EventLoop::watch() {
  while (!stopping_.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    check_stalls();
  }
}

std::size_t EventLoop::workers_of(std::size_t group) const {
  std::size_t count = 0;
  for (const auto& worker : workers_) count += worker->group == group ? 1 : 0;
  return count;
}

// A worker stalled on one connection for longer than `stall`: sleeping in the kernel,
// and given no CPU time all that while. A worker that only waits for a core, or that
// meets short waits for a lock between bursts of work, is busy, not stalled, and another
// worker would only crowd the same cores.
//
// A group whose workers are all taken gets one more. A group that still has a worker
// waiting in epoll has its ready_fd written when work is due there: what the stalled
// worker queued for itself as the looping worker (a batch of events, due deadlines) was
// queued with no wake-up, and the waiting worker's timeout was computed before.
void EventLoop::check_stalls() {
  const std::int64_t limit =
      std::chrono::duration_cast<std::chrono::nanoseconds>(settings_.stall).count();
  const std::int64_t now = now_ns();
  std::vector<std::size_t> to_spawn;
  std::vector<std::size_t> to_wake;
  const auto note = [](std::vector<std::size_t>& groups, std::size_t group) {
    if (std::find(groups.begin(), groups.end(), group) != groups.end()) return false;
    groups.push_back(group);
    return true;
  };
  {
    MutexLock lock(mutex_);
    for (const auto& worker : workers_) {
      const std::int64_t since = worker->busy_since.load(std::memory_order_relaxed);
      if (since == 0 || now - since < limit / 2) continue;
      const auto sample = sample_thread(worker->tid.load());
      if (!sample) continue;
      if (worker->watched_busy != since || worker->watched_ran_ns != sample->ran_ns) {
        worker->watched_busy = since;
        worker->watched_ran_ns = sample->ran_ns;
        worker->idle_cpu_since = now;
        continue;
      }
      if (!sample->sleeping || now - worker->idle_cpu_since < limit) continue;
      bool noted;
      if (groups_[worker->group].waiting.load() > 0) {
        noted = note(to_wake, worker->group);
      } else {
        noted = workers_of(worker->group) <= max_spares && note(to_spawn, worker->group);
      }
      // One spare or wake-up per stall; another only if it lasts.
      if (noted) worker->idle_cpu_since = now;
    }
  }
  for (std::size_t group : to_wake) {
    if (wait_timeout(groups_[group]) == 0) wake(groups_[group]);  // else nothing is due
  }
  for (std::size_t group : to_spawn) {
    if (auto spawned = spawn(group); !spawned) {
      if (spawned.error() == ECANCELED) return;  // stopping
      report_spawn_failure(spawned.error());
    }
  }
}

}  // namespace tally::server

#include "server/event_loop.hpp"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <new>

namespace tally::http {

EventLoop::EventLoop(WorkerSettings settings)
    : settings_(settings),
      group_count_(std::max<std::size_t>(settings.reserve, 1)),
      groups_(std::make_unique<Group[]>(group_count_)) {}

EventLoop::~EventLoop() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
  for (std::size_t i = 0; i < group_count_; ++i) {
    if (groups_[i].epoll_fd >= 0) ::close(groups_[i].epoll_fd);
  }
}

std::expected<void, int> EventLoop::open() {
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return std::unexpected(errno);
  for (std::size_t i = 0; i < group_count_; ++i) {
    Group& group = groups_[i];
    group.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (group.epoll_fd < 0) return std::unexpected(errno);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;
    if (epoll_ctl(group.epoll_fd, EPOLL_CTL_ADD, wake_fd_, &event) != 0) {
      return std::unexpected(errno);
    }
  }
  return {};
}

std::expected<void, int> EventLoop::start() {
  for (std::size_t i = 0; i < group_count_; ++i) {
    Group& group = groups_[i];
    bool started;
    {
      std::lock_guard lock(mutex_);
      started = group.live > 0;
    }
    if (started) continue;
    if (auto spawned = spawn(group); !spawned) return spawned;
  }
  return {};
}

std::expected<void, int> EventLoop::park(int fd, Parked& parked, bool first) {
  epoll_event event{};
  // EPOLLRDHUP is not asked for: a half-closed peer may still have a request to read, and
  // EOF shows as readable anyway.
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.ptr = &parked;
  std::lock_guard handoff(parked.handoff_);
  if (first) parked.group_ = next_group_.fetch_add(1, std::memory_order_relaxed) % group_count_;
  const int epoll_fd = groups_[parked.group_].epoll_fd;
  if (epoll_ctl(epoll_fd, first ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &event) != 0) {
    return std::unexpected(errno);
  }
  return {};
}

void EventLoop::stop() {
  stopping_.store(true);
  const std::uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  std::unique_lock lock(mutex_);
  all_exited_.wait(lock, [this] { return live_ == 0; });
}

std::size_t EventLoop::workers() const {
  std::lock_guard lock(mutex_);
  return live_;
}

std::size_t EventLoop::idle_workers() const {
  long waiting = 0;
  for (std::size_t i = 0; i < group_count_; ++i) waiting += groups_[i].waiting.load();
  return static_cast<std::size_t>(waiting);
}

void* EventLoop::worker_main(void* start) {
  const Start where = *static_cast<Start*>(start);
  delete static_cast<Start*>(start);
  where.loop->work(*where.group);
  return nullptr;
}

// Counts the new worker as waiting before it exists, so that takers do not start
// another one for the same gap.
std::expected<void, int> EventLoop::spawn(Group& group) {
  auto* start = new (std::nothrow) Start{this, &group};
  if (!start) return std::unexpected(ENOMEM);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, settings_.stack_size);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  {
    std::lock_guard lock(mutex_);
    ++live_;
    ++group.live;
  }
  group.waiting.fetch_add(1);
  pthread_t thread;
  const int err = pthread_create(&thread, &attr, worker_main, start);
  pthread_attr_destroy(&attr);
  if (err == 0) return {};
  delete start;
  group.waiting.fetch_sub(1);
  exited(group);
  return std::unexpected(err);
}

// A failed start is tried again by the next worker of the group that takes its last
// waiting place; until then the group's events wait for a worker to come back from the
// one it serves.
void EventLoop::spawn_after_taking(Group& group) {
  if (group.waiting.fetch_sub(1) == 1 && !stopping_.load()) (void)spawn(group);
}

// A surplus worker leaves only while another one of its group stays in epoll_wait.
bool EventLoop::retire(Group& group) {
  std::lock_guard lock(mutex_);
  if (group.live <= 1) return false;
  long waiting = group.waiting.load();
  do {
    if (waiting < 2) return false;
  } while (!group.waiting.compare_exchange_weak(waiting, waiting - 1));
  --group.live;
  --live_;
  all_exited_.notify_all();
  return true;
}

void EventLoop::exited(Group& group) {
  std::lock_guard lock(mutex_);
  --group.live;
  --live_;
  all_exited_.notify_all();
}

void EventLoop::work(Group& group) {
  const int timeout = static_cast<int>(settings_.idle_exit.count());
  for (;;) {
    epoll_event event{};
    const int ready = epoll_wait(group.epoll_fd, &event, 1, timeout);
    if (ready < 0 && errno != EINTR) break;
    if (ready == 0 && retire(group)) return;
    if (ready <= 0) continue;
    auto* parked = static_cast<Parked*>(event.data.ptr);
    if (!parked) {
      if (stopping_.load()) break;
      continue;
    }
    { std::lock_guard handoff(parked->handoff_); }
    spawn_after_taking(group);
    try {
      parked->resume();
    } catch (const std::exception&) {
      // resume() deals with its own failures; nothing it raises may end the worker.
    }
    group.waiting.fetch_add(1);
  }
  group.waiting.fetch_sub(1);
  exited(group);
}

}  // namespace tally::http

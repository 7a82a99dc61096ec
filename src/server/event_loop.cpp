#include "server/event_loop.hpp"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>

namespace tally::http {

EventLoop::EventLoop(WorkerSettings settings) : settings_(settings) {}

EventLoop::~EventLoop() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

std::expected<void, int> EventLoop::open() {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) return std::unexpected(errno);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return std::unexpected(errno);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &event) != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, int> EventLoop::start() {
  for (std::size_t i = workers(); i < std::max<std::size_t>(settings_.reserve, 1); ++i) {
    if (auto spawned = spawn(); !spawned) return spawned;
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
  if (epoll_ctl(epoll_fd_, first ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &event) != 0) {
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

void* EventLoop::worker_main(void* self) {
  static_cast<EventLoop*>(self)->work();
  return nullptr;
}

// Counts the new worker as waiting before it exists, so that takers do not start
// another one for the same gap.
std::expected<void, int> EventLoop::spawn() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, settings_.stack_size);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  {
    std::lock_guard lock(mutex_);
    ++live_;
  }
  waiting_.fetch_add(1);
  pthread_t thread;
  const int err = pthread_create(&thread, &attr, worker_main, this);
  pthread_attr_destroy(&attr);
  if (err == 0) return {};
  waiting_.fetch_sub(1);
  exited();
  return std::unexpected(err);
}

// A failed start is tried again by the next worker that takes the last waiting place;
// until then the events wait for a worker to come back from the one it serves.
void EventLoop::spawn_after_taking() {
  if (waiting_.fetch_sub(1) == 1 && !stopping_.load()) (void)spawn();
}

// A surplus worker leaves only while another one stays in epoll_wait.
bool EventLoop::retire() {
  std::lock_guard lock(mutex_);
  if (live_ <= settings_.reserve) return false;
  long waiting = waiting_.load();
  do {
    if (waiting < 2) return false;
  } while (!waiting_.compare_exchange_weak(waiting, waiting - 1));
  --live_;
  all_exited_.notify_all();
  return true;
}

void EventLoop::exited() {
  std::lock_guard lock(mutex_);
  --live_;
  all_exited_.notify_all();
}

void EventLoop::work() {
  const int timeout = static_cast<int>(settings_.idle_exit.count());
  for (;;) {
    epoll_event event{};
    const int ready = epoll_wait(epoll_fd_, &event, 1, timeout);
    if (ready < 0 && errno != EINTR) break;
    if (ready == 0 && retire()) return;
    if (ready <= 0) continue;
    auto* parked = static_cast<Parked*>(event.data.ptr);
    if (!parked) {
      if (stopping_.load()) break;
      continue;
    }
    { std::lock_guard handoff(parked->handoff_); }
    spawn_after_taking();
    try {
      parked->resume();
    } catch (const std::exception&) {
      // resume() deals with its own failures; nothing it raises may end the worker.
    }
    waiting_.fetch_add(1);
  }
  waiting_.fetch_sub(1);
  exited();
}

}  // namespace tally::http

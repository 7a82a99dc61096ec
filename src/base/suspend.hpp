#pragma once
// How code below the server waits. A request in progress runs on a fiber of the server's
// event loop: there each wait here suspends the request and gives its worker thread to
// other connections, the way parking frees a worker between requests. Everywhere else
// (tally-admin, plain threads in tests) the same calls block the calling thread.
//
// Every wait here may also be ended by a deadline; none of them takes a lock that the
// caller holds, so a caller must not hold a Mutex across a wait.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/thread_annotations.hpp"

namespace tally {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

// A non-owning reference to a callable, for callbacks that run before the call returns.
template <class Signature>
class FunctionRef;
template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  // Implicit, as it is used like a lambda parameter. The constraint leaves copies and
  // moves of a FunctionRef to the implicit constructors, which the forwarding check
  // cannot see through a requires-clause.
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef>)
  FunctionRef(F&& f)  // NOLINT(*-explicit-constructor,*-forwarding-reference-overload)
      : object_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* object, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...);
        }) {}
  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

// What a Resumer resumes: the scheduler of suspended fibers. It outlives every Resumer
// it hands out.
class ResumeTarget {
 public:
  // Makes the fiber suspended under ticket runnable, once. False when that suspension
  // already ended (resumed by another party, or its deadline passed).
  virtual bool resume(std::uint64_t ticket) = 0;

 protected:
  ~ResumeTarget() = default;
};

// The handle of one suspension. Copyable, and safe to use after the suspension ended or
// the fiber is gone: then resume() does nothing.
class Resumer {
 public:
  Resumer() = default;
  Resumer(ResumeTarget& target, std::uint64_t ticket) : target_(&target), ticket_(ticket) {}
  bool resume() const { return target_ != nullptr && target_->resume(ticket_); }
  explicit operator bool() const { return target_ != nullptr; }

 private:
  ResumeTarget* target_ = nullptr;
  std::uint64_t ticket_ = 0;
};

// Installed by the server's worker on its thread while it runs a request's fiber.
class Suspender {
 public:
  // Suspends the running fiber until its Resumer is used or the deadline passes. publish
  // runs on the worker once the fiber has left its stack, with the Resumer; it must not
  // block, and may use the Resumer at once. True when resumed through the Resumer.
  virtual bool suspend(std::optional<SteadyTime> deadline,
                       FunctionRef<void(const Resumer&)> publish) = 0;
  // Suspends the running fiber until fd is ready for events (POLLIN or POLLOUT; a
  // failure or hang-up counts as ready) or the deadline passes. True when ready.
  virtual bool wait_fd(int fd, short events, std::optional<SteadyTime> deadline) = 0;

 protected:
  ~Suspender() = default;
};

// The suspender of the fiber running on this thread; null outside a request's fiber.
// Not inlined on purpose: a fiber may resume on another thread, and the thread-local
// must be read again after every switch.
Suspender* current_suspender();
// Called by the worker around each switch into a fiber.
void set_current_suspender(Suspender* suspender);

// Waits until fd is ready for events (POLLIN, POLLOUT; failures and hang-ups count as
// ready) or the deadline passes. True when ready, false at the deadline.
bool wait_fd(int fd, short events, std::optional<SteadyTime> deadline = std::nullopt);

// Waits until deadline.
void sleep_until(SteadyTime deadline);
inline void sleep_for(SteadyClock::duration length) { sleep_until(SteadyClock::now() + length); }

// A one-shot signal: one waiter waits for it, any thread gives it. Once given it stays
// given.
class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // True once notify() has been called (at once when it already was), false when the
  // deadline passed first. At most one waiter at a time.
  bool wait_until(std::optional<SteadyTime> deadline = std::nullopt) EXCLUDES(mu_);
  void wait() { (void)wait_until(std::nullopt); }
  // Gives the signal and resumes or wakes its waiter. Thread-safe; the Signal may be
  // destroyed by its waiter as soon as this returns.
  void notify() EXCLUDES(mu_);

 private:
  bool wait_suspended(Suspender& suspender, std::optional<SteadyTime> deadline) EXCLUDES(mu_);

  mutable Mutex mu_;
  CondVar changed_;  // for a waiter outside a fiber
  bool given_ GUARDED_BY(mu_) = false;
  Resumer waiter_ GUARDED_BY(mu_);  // a fiber waiting, if any
};

// A gate of a fixed number of places, handed out first come, first served: a place that
// is given back goes straight to the one who waited longest.
class FifoGate {
 public:
  explicit FifoGate(std::size_t places) : free_(places) {}
  FifoGate(const FifoGate&) = delete;
  FifoGate& operator=(const FifoGate&) = delete;

  // True with a place held (give it back with leave()), false when the deadline passed
  // first; then the caller is out of the queue.
  bool enter(std::optional<SteadyTime> deadline = std::nullopt) EXCLUDES(mu_);
  void leave() EXCLUDES(mu_);
  // How many wait for a place now (for tests and measurements).
  std::size_t waiting() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::size_t free_ GUARDED_BY(mu_);
  std::deque<Signal*> queue_ GUARDED_BY(mu_);  // in arrival order
};

// A place of a FifoGate held for the scope that took it.
class GatePlace {
 public:
  GatePlace() = default;
  GatePlace(const GatePlace&) = delete;
  GatePlace& operator=(const GatePlace&) = delete;
  ~GatePlace() {
    if (gate_ != nullptr) gate_->leave();
  }
  bool take(FifoGate& gate, std::optional<SteadyTime> deadline = std::nullopt) {
    if (!gate.enter(deadline)) return false;
    gate_ = &gate;
    return true;
  }

 private:
  FifoGate* gate_ = nullptr;
};

}  // namespace tally

#pragma once
// A stackful fiber: a function that runs on a stack of its own and can leave it half-way
// (suspend) to be continued later, on this thread or another. The server runs each
// request in progress on one, so that a request that waits gives its worker thread back.
//
// Switching is a few nanoseconds (Boost.Context's fcontext); AddressSanitizer and
// ThreadSanitizer are told of every switch, so both stay meaningful across them.
#include <cstddef>
#include <memory>

namespace tally {

struct FiberStack;

class Fiber {
 public:
  using Entry = void (*)(void* argument);

  // A fiber that will run entry(argument) when first resumed. Its stack comes from a
  // pool of freed stacks, or a new mapping with a guard page below it. Throws
  // std::bad_alloc when no stack can be had.
  Fiber(Entry entry, void* argument);
  // Requires the fiber to have finished or never started: a suspended fiber's stack
  // holds frames that would never be unwound.
  ~Fiber();
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // Switches from the calling thread's stack into the fiber; returns when the fiber
  // suspends or its entry returns. Requires it not to be running or finished.
  void resume();
  // From inside the running fiber: switches back to whoever resumed it. Returns when
  // the fiber is resumed again, possibly on another thread.
  void suspend();
  bool finished() const { return finished_; }

  // Stacks of this size; nothing on a fiber recurses once per input.
  static constexpr std::size_t stack_size = 256 * 1024;

 private:
  static void start(void* transfer);  // the first frame on the fiber's stack
  void before_switch_in();
  void after_switch_out();

  Entry entry_;
  void* argument_;
  std::unique_ptr<FiberStack, void (*)(FiberStack*)> stack_;
  void* context_ = nullptr;  // the fiber's own, while it is not running
  void* caller_ = nullptr;   // where suspend() returns to, while it runs
  bool finished_ = false;
  // Sanitizer bookkeeping, unused in other builds. Each side of a switch keeps its own
  // fake stack (frames of returned calls ASan still watches) while the other runs.
  void* caller_fake_stack_ = nullptr;
  void* own_fake_stack_ = nullptr;
  const void* caller_bottom_ = nullptr;
  std::size_t caller_size_ = 0;
  void* tsan_fiber_ = nullptr;
  void* tsan_caller_ = nullptr;
};

}  // namespace tally

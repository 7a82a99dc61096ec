#include "base/fiber.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <new>
#include <vector>

#include <boost/context/detail/fcontext.hpp>

#include "base/thread_annotations.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define TALLY_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TALLY_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define TALLY_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TALLY_TSAN 1
#endif
#endif
#if defined(TALLY_ASAN)
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(TALLY_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace tally {

namespace fctx = boost::context::detail;

// One mapping: a guard page, then the usable stack above it.
struct FiberStack {
  void* base;  // the mapping's start (the guard page)
  std::size_t length;
  void* top() const { return static_cast<char*>(base) + length; }
  void* bottom() const { return static_cast<char*>(base) + page(); }
  std::size_t usable() const { return length - page(); }
  static std::size_t page() {
    static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
  }
};

namespace {

// Freed stacks, most recently freed last: its pages are the likeliest to be resident.
class StackPool {
 public:
  FiberStack* take() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      if (!free_.empty()) {
        FiberStack* stack = free_.back();
        free_.pop_back();
        return stack;
      }
    }
    return map_new();
  }

  void give_back(FiberStack* stack) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      if (free_.size() < reserve) {
        free_.push_back(stack);
        return;
      }
    }
    unmap(stack);
  }

 private:
  static FiberStack* map_new() {
    const std::size_t length = Fiber::stack_size + FiberStack::page();
    void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    // A request that overruns its stack faults here instead of writing over a neighbour.
    if (mprotect(base, FiberStack::page(), PROT_NONE) != 0) {
      munmap(base, length);
      throw std::bad_alloc();
    }
    return new FiberStack{base, length};
  }

  static void unmap(FiberStack* stack) {
    munmap(stack->base, stack->length);
    delete stack;
  }

  Mutex mu_;
  std::vector<FiberStack*> free_ GUARDED_BY(mu_);
  // Mapping and unmapping take the process's memory map lock, which every page fault of
  // every thread waits for: a burst of requests should mostly find a stack here.
  static constexpr std::size_t reserve = 256;
};

StackPool& stack_pool() {
  static auto* pool = new StackPool;  // never destroyed: fibers may end during exit
  return *pool;
}

}  // namespace

Fiber::Fiber(Entry entry, void* argument)
    : entry_(entry),
      argument_(argument),
      stack_(stack_pool().take(), [](FiberStack* stack) { stack_pool().give_back(stack); }) {
  context_ = fctx::make_fcontext(stack_->top(), stack_->usable(),
                                 [](fctx::transfer_t from) { start(&from); });
#if defined(TALLY_TSAN)
  tsan_fiber_ = __tsan_create_fiber(0);
#endif
}

Fiber::~Fiber() {
#if defined(TALLY_TSAN)
  __tsan_destroy_fiber(tsan_fiber_);
#endif
}

void Fiber::resume() {
  before_switch_in();
  const fctx::transfer_t back = fctx::jump_fcontext(context_, this);
#if defined(TALLY_ASAN)
  __sanitizer_finish_switch_fiber(caller_fake_stack_, nullptr, nullptr);
#endif
  context_ = back.fctx;
}

void Fiber::suspend() {
  after_switch_out();
  const fctx::transfer_t from = fctx::jump_fcontext(caller_, nullptr);
  caller_ = from.fctx;
#if defined(TALLY_ASAN)
  __sanitizer_finish_switch_fiber(own_fake_stack_, &caller_bottom_, &caller_size_);
#endif
}

// On the caller's side, just before it jumps onto the fiber's stack.
void Fiber::before_switch_in() {
#if defined(TALLY_TSAN)
  tsan_caller_ = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(tsan_fiber_, 0);
#endif
#if defined(TALLY_ASAN)
  __sanitizer_start_switch_fiber(&caller_fake_stack_, stack_->bottom(), stack_->usable());
#endif
}

// On the fiber's side, just before it jumps back to its caller's stack. A finished
// fiber's frames are gone for good, which ASan is told by a null save slot.
void Fiber::after_switch_out() {
#if defined(TALLY_ASAN)
  __sanitizer_start_switch_fiber(finished_ ? nullptr : &own_fake_stack_, caller_bottom_,
                                 caller_size_);
#endif
#if defined(TALLY_TSAN)
  __tsan_switch_to_fiber(tsan_caller_, 0);
#endif
}

void Fiber::start(void* transfer) {
  const auto from = *static_cast<fctx::transfer_t*>(transfer);
  auto* self = static_cast<Fiber*>(from.data);
  self->caller_ = from.fctx;
#if defined(TALLY_ASAN)
  __sanitizer_finish_switch_fiber(nullptr, &self->caller_bottom_, &self->caller_size_);
#endif
  self->entry_(self->argument_);
  self->finished_ = true;
  self->after_switch_out();
  fctx::jump_fcontext(self->caller_, nullptr);
  __builtin_unreachable();
}

}  // namespace tally

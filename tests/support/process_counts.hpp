#pragma once
// What a test counts in its own process: threads, descriptors and heap bytes, with a poll
// that waits for a count to settle and a raised descriptor limit for tests with many
// connections. Header-only, so that tests that do not link the support library use it too.
#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <thread>

namespace tally::testing {

inline std::size_t entries_in(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}
inline std::size_t threads_now() { return entries_in("/proc/self/task"); }
inline std::size_t descriptors_now() { return entries_in("/proc/self/fd"); }

// Bytes the C library's allocator has handed out and not got back, in every arena. Reads 0
// in the sanitizer builds, whose own allocator it does not see: a check on it is then
// skipped, not passed.
inline std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Polls until done() holds, at most 20 s; gives whether it did.
template <typename Done>
bool eventually(Done done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// The descriptor limit raised to its hard limit for the test's scope (and, inherited,
// for the children it starts).
class RaisedDescriptorLimit {
 public:
  RaisedDescriptorLimit() {
    getrlimit(RLIMIT_NOFILE, &original_);
    rlimit raised{original_.rlim_max, original_.rlim_max};
    ok_ = setrlimit(RLIMIT_NOFILE, &raised) == 0;
  }
  ~RaisedDescriptorLimit() { setrlimit(RLIMIT_NOFILE, &original_); }
  RaisedDescriptorLimit(const RaisedDescriptorLimit&) = delete;
  RaisedDescriptorLimit& operator=(const RaisedDescriptorLimit&) = delete;
  rlim_t hard() const { return original_.rlim_max; }
  bool ok() const { return ok_; }  // whether the limit was raised

 private:
  rlimit original_{};
  bool ok_ = false;
};

}  // namespace tally::testing

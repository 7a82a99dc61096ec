/*
 * Offers sched_getaffinity a mask that doubles until the kernel's fits, then counts its set bits;
 * failures answer 1.
 */
#include "base/affinity.hpp"

#include <sched.h>

#include <cerrno>
#include <memory>

namespace tally {

std::size_t affinity_cpus() {
  for (int cpus = CPU_SETSIZE; cpus <= 1 << 20; cpus *= 2) {
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(cpus),
                                                         [](cpu_set_t* s) { CPU_FREE(s); });
    if (!set) return 1;
    CPU_ZERO_S(size, set.get());
    if (sched_getaffinity(0, size, set.get()) == 0) {
      const int count = CPU_COUNT_S(size, set.get());
      return count > 0 ? static_cast<std::size_t>(count) : 1;
    }
    // EINVAL means the buffer is narrower than the kernel's mask, so 1024 bits are followed by
    // 2048.
    if (errno != EINVAL) return 1;
  }
  return 1;
}

}  // namespace tally

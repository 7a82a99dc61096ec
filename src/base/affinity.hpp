#pragma once
// How many CPUs this process may run on.

#include <cstddef>

namespace tally {

// The CPUs in this process's affinity mask (sched_getaffinity), which follows taskset,
// cpusets and the unit's AllowedCPUs=; at least 1. Unlike hardware_concurrency() it is
// not the machine's count. Masks wider than CPU_SETSIZE are read too.
std::size_t affinity_cpus();

}  // namespace tally

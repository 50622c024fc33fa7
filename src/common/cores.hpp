#pragma once
// How many processor cores this process may run on.
#include <cstddef>

namespace corvane::common {

// The cores of this process's CPU affinity mask (what `taskset` or a cgroup's cpuset leaves it),
// else the cores online; at least 1. Work split over more threads than this only waits its turn.
std::size_t usable_cores();

}  // namespace corvane::common

#pragma once
#include <sched.h>

#include <string>

namespace vex::testing {

// The first CPU this process may run on, for pinning a child to one CPU with
// `taskset -c`: CPU 0 need not be in a runner's affinity mask.
inline std::string firstAllowedCpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &set)) return std::to_string(cpu);
    }
  }
  return "0";
}

}  // namespace vex::testing

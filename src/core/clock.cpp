#include "core/clock.h"

#include <time.h>

#include <cerrno>

#include "core/cancel.h"

namespace vex {

uint64_t monotonicNanos() {
  timespec now{};
  if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

void sleepNanos(uint64_t nanos) {
  timespec request{static_cast<time_t>(nanos / 1000000000ull), static_cast<long>(nanos % 1000000000ull)};
  // A termination signal cuts the sleep short; the caller polls for it.
  while (::nanosleep(&request, &request) != 0) {
    if (errno != EINTR || ReceivedSignal.load(std::memory_order_relaxed) != 0) return;
  }
}

}  // namespace vex

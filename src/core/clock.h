#pragma once
#include <cstdint>

namespace vex {

// Monotonic clock in nanoseconds; 0 when it cannot be read.
uint64_t monotonicNanos();
void sleepNanos(uint64_t nanos);

}  // namespace vex

#pragma once
#include <cstdint>

namespace vex {

// What a pack run optimises for: the smallest archive, a small archive
// quickly, or the quickest pack.
enum class Objective : uint8_t { Compact = 0, Fast = 1, Ultrafast = 2 };

}  // namespace vex

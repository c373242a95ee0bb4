#pragma once

namespace vex::testing {

// Instrumented builds run the programs many times slower; a limit meant to
// stop a hung child must not stop a merely slow one.
inline constexpr long long kInstrumentedSlowdown =
#if defined(__SANITIZE_THREAD__)
    12;
#elif defined(__SANITIZE_ADDRESS__)
    4;
#else
    1;
#endif

inline long long scaledTimeoutMs(long long ms) { return ms * kInstrumentedSlowdown; }

}  // namespace vex::testing

#pragma once
// The classic-BPF system-call filter the confined program runs under.
#include <linux/filter.h>
#include <sys/types.h>

namespace vex::confine {

// The kernel takes up to 4096 instructions.
inline constexpr unsigned kSeccompProgramCapacity = 512;

struct SeccompProgram {
  sock_filter instructions[kSeccompProgramCapacity];
  unsigned short length;
};

// Builds the filter for the process `pid`, the only process the confined
// program (and anything it starts) may send signals to, and the only one
// besides the caller itself whose scheduling and priorities it may change.
void buildSeccompProgram(pid_t pid, SeccompProgram& program);

// Installs the filter on the calling thread; -1 with errno on failure.
int installSeccompProgram(const SeccompProgram& program);

}  // namespace vex::confine

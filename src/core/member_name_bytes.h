#pragma once
#include <cstdint>

#include "core/result.h"

namespace vex {

// Member-path bytes accepted by the current operation (a pack run or one
// opened archive). Process-wide and unsynchronised: only the command's
// thread touches it.
extern uint64_t MemberNameBytes;

inline constexpr uint64_t kMaxMemberNameBytes = 0x10000000;  // 256 MiB

// Adds a member path's length (saturating); NameBytesExceeded once the total
// passes 256 MiB (exactly 256 MiB is allowed).
Status addMemberNameBytes(uint64_t length);

}  // namespace vex

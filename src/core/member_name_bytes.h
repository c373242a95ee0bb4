#pragma once
#include <cstddef>
#include <cstdint>

#include "core/result.h"

namespace vex {

// Member-path bytes accepted by the current operation (a pack run or one
// opened archive). Process-wide and unsynchronised: only the command's
// thread touches it.
extern uint64_t MemberNameBytes;

inline constexpr uint64_t kMemberNameBytesLimit = 256ull << 20;

// Adds a member path's length (saturating); NameBytesExceeded once the total
// passes the limit (exactly the limit is allowed).
Status addMemberNameBytes(size_t length);

}  // namespace vex

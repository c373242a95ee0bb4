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

// Holds the counter at 0 outside one pass over a member list: it is reset
// when the pass starts and when it ends, whatever the outcome.
class MemberNameBytesPass {
 public:
  MemberNameBytesPass() { MemberNameBytes = 0; }
  ~MemberNameBytesPass() { MemberNameBytes = 0; }
  MemberNameBytesPass(const MemberNameBytesPass&) = delete;
  MemberNameBytesPass& operator=(const MemberNameBytesPass&) = delete;
};

}  // namespace vex

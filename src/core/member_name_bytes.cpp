#include "core/member_name_bytes.h"

namespace vex {

uint64_t MemberNameBytes = 0;

Status addMemberNameBytes(size_t length) {
  uint64_t total;
  if (__builtin_add_overflow(MemberNameBytes, static_cast<uint64_t>(length), &total)) total = ~0ull;
  MemberNameBytes = total;
  if (total > kMemberNameBytesLimit) return ErrorCode::NameBytesExceeded;
  return {};
}

}  // namespace vex

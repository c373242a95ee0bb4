/*
 * Keeps the process-wide member-path byte total, saturating instead of wrapping, and fails once it
 * passes the limit.
 */
#include "core/member_name_bytes.h"

namespace vex {

uint64_t MemberNameBytes = 0;

Status addMemberNameBytes(uint64_t length) {
  MemberNameBytes = length > UINT64_MAX - MemberNameBytes ? UINT64_MAX : MemberNameBytes + length;
  if (MemberNameBytes > kMaxMemberNameBytes) return ErrorCode::NameBytesExceeded;
  return {};
}

}  // namespace vex

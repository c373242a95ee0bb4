#pragma once
#include <cstdint>
#include <span>
#include <string_view>

#include "core/result.h"

namespace vex {

inline constexpr uint8_t kMemberKindDirectory = 0;
inline constexpr uint8_t kMemberKindFile = 1;
inline constexpr uint8_t kMemberKindSymlink = 3;

inline constexpr size_t kMaxLinkTargetBytes = 4096;

// What the link rules need of one member; borrowed from the caller's records.
struct MemberView {
  std::string_view path;        // already accepted by checkArchivePath
  std::string_view linkTarget;  // symbolic links only
  uint8_t kind = kMemberKindFile;
};

// A symbolic link's target as stored: 1 to 4096 bytes, no NUL byte, valid
// UTF-8, relative.
bool linkTargetAcceptable(std::string_view target);

// The symbolic-link rules of a member set: no member below a member that is
// a link (LinkAsParent), and every link's target, resolved lexically through
// the set's own links, stays inside the root (UnsafeLinkTarget). On failure
// `offender`, when given, is the index of the link at fault: the first one
// found below which another member lies, or the one whose target is refused.
Status checkMemberLinks(std::span<const MemberView> views, size_t* offender = nullptr);

}  // namespace vex

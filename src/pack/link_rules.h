#pragma once
#include <cstdint>
#include <span>
#include <string_view>

#include "core/result.h"
#include "pack/source_entry.h"
#include "pipeline/budget_allocator.h"

namespace vex {

// What the link rules need of one member, borrowed from the caller's records.
struct MemberView {
  std::string_view path;        // already accepted by checkArchivePath
  std::string_view linkTarget;  // symbolic links only
  uint8_t kind = 0;             // 3 is a symbolic link
};

// The symbolic-link rules of the archive format: no member below a member
// that is a symbolic link (LinkAsParent), and every link target, resolved
// lexically through the set's own links, stays inside the archive root
// (UnsafeLinkTarget). A loop among the set's links is allowed. Working memory
// is charged to `budget` (the plain heap when null).
Status checkMemberLinks(BudgetAllocator* budget, std::span<const MemberView> views);

// checkMemberLinks over collected source entries.
Status checkSourceLinks(BudgetAllocator* budget, std::span<const SourceEntry> entries);

}  // namespace vex

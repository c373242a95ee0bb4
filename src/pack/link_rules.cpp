/*
 * Checks the archive's symbolic-link rules over source entries by copying each entry's member
 * path, link target and kind into a member view and passing the views to checkMemberLinks. When a
 * link is refused, the member path of the entry at fault is recorded.
 */
#include "pack/link_rules.h"

#include "core/budget_array.h"
#include "core/failure_detail.h"

namespace vex {

Status checkSourceLinks(BudgetAllocator* budget, std::span<const SourceEntry> entries) {
  bool anyLink = false;
  for (const SourceEntry& entry : entries) anyLink = anyLink || entry.kind == SourceKind::Symlink;
  // With no symlink among the entries, the check is skipped and nothing is allocated.
  if (!anyLink) return {};
  BudgetArray<MemberView> views(budget);
  VEX_TRY(views.reserve(entries.size()));
  for (const SourceEntry& entry : entries) {
    VEX_TRY(views.push(MemberView{entry.memberPath, entry.linkTarget, static_cast<uint8_t>(entry.kind)}));
  }
  size_t offender = 0;
  Status checked = checkMemberLinks(std::span<const MemberView>(views.data(), views.size()), &offender);
  // One view is pushed per entry, in entry order, so the offender index names the matching entry.
  if (!checked) recordPathFailure(checked.error(), entries[offender].memberPath);
  return checked;
}

}  // namespace vex

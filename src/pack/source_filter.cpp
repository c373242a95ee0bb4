/*
 * Narrows collected entries in two passes: the first keeps selected entries and records their
 * proper ancestor paths, and the second adds the collected directories found among those paths.
 */
#include "pack/source_filter.h"

#include "core/path_table.h"

namespace vex {

Result<SourceEntryList> filterSourceEntries(SourceEntryList entries, const PatternSet& patterns) {
  // With no patterns, validation and copying are both skipped.
  if (patterns.include.empty() && patterns.exclude.empty()) return entries;
  VEX_TRY(validatePatterns(patterns.include, patterns.exclude));
  PatternSelection selection = VEX_TRY(PatternSelection::build(patterns, entries.budget()));
  return filterSourceEntriesBy(std::move(entries), selection);
}

Result<SourceEntryList> filterSourceEntriesBy(SourceEntryList entries, const PatternSelection& patterns) {
  if (patterns.include.empty() && patterns.exclude.empty()) return entries;
  BudgetAllocator* budget = entries.budget();
  SourceEntryList kept(budget);
  PathTable ancestors(budget);
  for (const SourceEntry& entry : entries) {
    if (!patterns.selects(entry.memberPath)) continue;
    VEX_TRY(kept.push(entry));
    VEX_TRY(ancestors.assignProperAncestors(entry.memberPath, 0));
  }
  // Directories on the way to a kept entry stay, unless excluded themselves.
  if (ancestors.size() != 0) {
    for (const SourceEntry& entry : entries) {
      if (entry.kind != SourceKind::Directory || !ancestors.contains(entry.memberPath)) continue;
      // Selected directories were already pushed in the first pass and are skipped here to avoid
      // duplicates; excluded ones, or ones under an excluded path, stay out.
      if (patterns.selects(entry.memberPath) || patterns.exclude.matchesPathOrAncestor(entry.memberPath)) continue;
      VEX_TRY(kept.push(entry));
    }
  }
  if (kept.empty() && !entries.empty()) return ErrorCode::SelectionEmpty;
  // Directories were appended after the first pass, so the list has to be sorted again.
  sortSourceEntries(kept);
  return kept;
}

}  // namespace vex

#pragma once
#include "core/path_rules.h"
#include "core/pattern_index.h"
#include "core/result.h"
#include "pipeline/source_entry.h"

namespace vex {

// Narrows collected entries with the include and exclude patterns, keeping
// every collected directory that leads to a kept entry. Without patterns the
// list comes back untouched. PatternInvalid for a bad pattern, SelectionEmpty
// when nothing of a non-empty list survives; the result is sorted by member
// path and shares the strings of the input.
Result<SourceEntryList> filterSourceEntries(SourceEntryList entries, const PatternSet& patterns);

// The same with patterns already checked and made ready.
Result<SourceEntryList> filterSourceEntriesBy(SourceEntryList entries, const PatternSelection& patterns);

}  // namespace vex

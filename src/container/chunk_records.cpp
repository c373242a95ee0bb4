/*
 * Counts chunks per storage mode, matching mode text by equality; a ninth distinct mode finds all
 * eight slots full.
 */
#include "container/chunk_records.h"

namespace vex {

Status tallyName(ModeTally& tally, std::string_view mode) {
  for (size_t i = 0; i < tally.size; ++i) {
    if (tally.entries[i].mode == mode) {
      ++tally.entries[i].count;
      return {};
    }
  }
  if (tally.size == tally.entries.size()) return ErrorCode::OutOfMemory;
  tally.entries[tally.size++] = ModeTally::Entry{mode, 1};
  return {};
}

}  // namespace vex

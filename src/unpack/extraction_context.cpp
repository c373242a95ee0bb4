/*
 * Defines the single process-wide extraction record and the reset that returns each of its fields,
 * and the manifest profile flags, to their defaults between runs.
 */
#include "unpack/extraction_context.h"

#include "container/manifest_tree.h"

namespace vex {

ExtractionContext ActiveExtraction;

void resetExtractionContext() {
  ExtractionContext& context = ActiveExtraction;
  context.profile = MetadataProfile::Exact;
  context.rootPath.clear();
  context.publicationCount.store(0, std::memory_order_relaxed);
  context.members.clear();
  context.patterns = PatternSet{};
  context.patternIndex = PatternSelection{};
  context.patternIndexBuilt = false;
  context.selectionActive = false;
  context.matched.clear();
  context.memberIndex.clear();
  context.memberIndexBuilt = false;
  context.membersConsidered = 0;
  context.membersAdmitted = 0;
  // Only the number is dropped: the descriptor is not closed here, because it belongs to whoever
  // pinned it.
  context.rootFd = -1;
  context.stageActive = false;
  context.madeDirectories.clear();
  context.budget = nullptr;
  ManifestProfileFlags = ManifestProfile{};
}

}  // namespace vex

#include "unpack/extraction_context.h"

#include "container/manifest_tree.h"

namespace vex {

ExtractionContext ActiveExtraction;

Result<MetadataProfile> parseMetadataProfile(std::string_view name) {
  if (name == "exact") return MetadataProfile::Exact;
  if (name == "seconds") return MetadataProfile::Seconds;
  if (name == "content") return MetadataProfile::Content;
  return ErrorCode::InvalidMetadataProfile;
}

std::string_view metadataProfileWord(MetadataProfile profile) {
  switch (profile) {
    case MetadataProfile::Seconds: return "seconds";
    case MetadataProfile::Content: return "content";
    case MetadataProfile::Exact: break;
  }
  return "exact";
}

void resetExtractionContext() {
  ExtractionContext& context = ActiveExtraction;
  context.profile = MetadataProfile::Exact;
  context.rootPath.clear();
  context.publicationCount.store(0, std::memory_order_relaxed);
  context.members.clear();
  context.patterns = PatternSet{};
  context.selectionActive = false;
  context.matched.clear();
  context.memberIndex.clear();
  context.memberIndexBuilt = false;
  context.membersConsidered = 0;
  context.membersAdmitted = 0;
  context.rootFd = -1;
  context.stageActive = false;
  context.madeDirectories.clear();
  ManifestProfileFlags = ManifestProfile{};
}

}  // namespace vex

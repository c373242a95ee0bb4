/*
 * Converts between metadata profiles and their words: parsing accepts only the three exact
 * lowercase words, and formatting maps each profile back, with Exact as the fallback.
 */
#include "container/metadata_profile.h"

namespace vex {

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

}  // namespace vex

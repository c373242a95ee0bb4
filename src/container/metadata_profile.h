#pragma once
#include <cstdint>
#include <string_view>

#include "core/result.h"

namespace vex {

// The metadata profiles of a pack run, by their stored values: how much of
// each entry's mode and modification time an archive records.
enum class MetadataProfile : uint8_t { Exact = 0, Seconds = 1, Content = 2 };

// "exact", "seconds" or "content"; InvalidMetadataProfile for anything else.
Result<MetadataProfile> parseMetadataProfile(std::string_view name);
std::string_view metadataProfileWord(MetadataProfile profile);

inline constexpr uint64_t kNanosecondsPerSecond = 1000000000;

// The mode an archive records for an entry of `kind` (0 directory, 1 regular
// file, 3 symbolic link): under the content profile the kind's default
// (0o755, 0o644, 0o777), otherwise the entry's own.
inline uint64_t profiledMode(uint8_t kind, uint64_t mode, MetadataProfile profile) {
  if (profile != MetadataProfile::Content) return mode;
  return kind == 0 ? 0755 : kind == 3 ? 0777 : 0644;
}

// The modification time an archive records: as it is, floored to a whole
// second, or 0 under the content profile.
inline uint64_t profiledMtime(uint64_t mtimeNs, MetadataProfile profile) {
  switch (profile) {
    case MetadataProfile::Exact: return mtimeNs;
    case MetadataProfile::Seconds: return mtimeNs / kNanosecondsPerSecond * kNanosecondsPerSecond;
    case MetadataProfile::Content: return 0;
  }
  return mtimeNs;
}

}  // namespace vex

#pragma once
#include <cstdint>
#include <span>
#include <string_view>

#include "container/manifest_codec_choice.h"
#include "container/metadata_profile.h"
#include "core/sha256.h"
#include "core/result.h"
#include "core/budget_allocator.h"
#include "container/chunk_records.h"

namespace vex {

// One candidate solid archive as its manifest describes it.
struct SolidManifestInputs {
  std::string_view policy;      // the pack policy name
  std::string_view sourceName;  // the last component of what was packed
  std::string_view stream;      // "data-v1" (entries in the manifest) or "entries-v2" (in the stream)
  uint64_t rawSize = 0;         // bytes of the raw solid stream
  uint8_t rawDigest[kSha256Bytes] = {};
  uint64_t storedSize = 0;        // bytes of the stored payload
  std::string_view frameKind;     // a SolidFrameKind name, e.g. "SOLID_ZSTD_FRAME"
  std::string_view payloadCodec;  // "zstd", "xz" or "br"
  uint8_t level = 0;              // the zstd level; 0 for xz, 11 for brotli
  std::span<const PackedEntry> entries;
  bool listEntries = false;  // the manifest lists the entries (exactly for "data-v1")
  uint64_t contentBytes = 0;
  uint64_t fileCount = 0;
  uint64_t directoryCount = 0;
  MetadataProfile profile = MetadataProfile::Exact;
};

// The canonical JSON text of the manifest, with the profile applied to every
// listed entry. InvalidUtf8Path (a path, link target, policy or source name;
// the failure detail recorded), UnsupportedSourceEntry, UnsupportedSolidPayloadCodec,
// OutOfMemory.
Result<BudgetBuffer> writeSolidManifestJson(BudgetAllocator* budget, const SolidManifestInputs& inputs);

// The binary form ("VM", flags, the solid body) in its most compact shape:
// the single-file form when one listed regular file is the source itself,
// the compact entry table for other listed entries, none otherwise.
// InvalidSourceModePresence, InvalidUtf8Path, UnsupportedSourceEntry,
// UnsupportedSolidStream, UnsupportedSolidMode, UnsupportedSolidPayloadCodec,
// OutOfMemory.
Result<BudgetBuffer> encodeSolidBinaryManifest(BudgetAllocator* budget, const SolidManifestInputs& inputs);

// The manifest a solid candidate stores: the JSON text compressed in its best
// way, unless the entries need entry representation 3 (which only the binary
// form carries), and the binary form in its best way; the binary result wins
// only when strictly shorter. The errors above and those of the two codec
// choices, Cancelled among them.
Result<ManifestCodecChoice> buildSolidManifest(BudgetAllocator* budget, const SolidManifestInputs& inputs);

}  // namespace vex

#pragma once
#include <cstdint>
#include <string_view>

#include "container/manifest_tree.h"
#include "core/budget_allocator.h"
#include "core/result.h"

namespace vex {

// The flags word of a binary manifest (`BinaryManifestFlags`). Several bits
// mean different things in chunked and solid bodies.
namespace manifest_flags {
inline constexpr uint64_t kSolidCompactEntries = 1u << 0;
inline constexpr uint64_t kSolidProfileStored = 1u << 1;
inline constexpr uint64_t kChunkDigestReferences = 1u << 2;
inline constexpr uint64_t kSolidNoEntryTable = 1u << 2;
inline constexpr uint64_t kChunkCompactFileTable = 1u << 3;
inline constexpr uint64_t kSolidBrotliFrame = 1u << 3;
inline constexpr uint64_t kNoNames = 1u << 4;
inline constexpr uint64_t kChunkCompactDuplicates = 1u << 5;
inline constexpr uint64_t kSolidOneFileOneDirectory = 1u << 5;
inline constexpr uint64_t kChunkMtimeModes = 1u << 6;
inline constexpr uint64_t kSolidDigest24 = 1u << 6;
inline constexpr uint64_t kSolidStorage = 1u << 7;
inline constexpr uint64_t kSolidEntriesStream = 1u << 8;
inline constexpr uint64_t kSolidSecondsProfile = 1u << 9;
inline constexpr uint64_t kSolidMcmM6 = 1u << 10;
inline constexpr uint64_t kSolidMcmH6 = 1u << 11;
inline constexpr uint64_t kSolidNoStoredSize = 1u << 12;
inline constexpr uint64_t kSolidNoRawSize = 1u << 13;
inline constexpr uint64_t kSolidSingleFile = 1u << 14;
inline constexpr uint64_t kSolidNoPolicy = 1u << 15;
inline constexpr uint64_t kSolidDigest16 = 1u << 16;
inline constexpr uint64_t kEntryRepresentation3 = 1u << 17;
inline constexpr uint64_t kModesNotRecorded = 1u << 18;
inline constexpr uint64_t kLimit = 1u << 19;
}  // namespace manifest_flags

// The chunk kinds of a chunked manifest, by their stored byte.
enum class ChunkKind : uint8_t { Raw = 0, ZstdFrame = 1, CdcDup = 2, RefPatchBasic = 3, RefDeltaBasic = 4 };
std::string_view chunkKindName(ChunkKind kind);

// The frame kinds of a solid manifest, by their stored value.
enum class SolidFrameKind : uint8_t {
  SolidZstdFrame = 0,
  SolidXzFrame = 1,
  StructJsonl = 2,
  TextSource = 3,
  SolidBrFrame = 4,
  SolidMcmFrame = 5,
  StructCsv = 6,
};
std::string_view solidFrameKindName(SolidFrameKind kind);

// Rebuilds the canonical JSON text of a binary manifest ("VM", "VM2" or
// "VMAN1"), in a new buffer charged to `budget`. NotBinaryManifest when the
// bytes do not start with a binary manifest magic; any other error means a
// damaged or unsupported binary manifest.
// With ManifestParts::Members the chunk objects and the chunk ids of each
// file are left out of the text ("chunks":[]) but read and checked exactly as
// for the whole text, so the errors are the same; unless the whole text
// could be longer than parseJson takes: then the text is whole, so that
// parsing it fails alike.
Result<BudgetBuffer> decodeBinaryManifest(BudgetAllocator* budget, std::string_view manifest,
                                          ManifestParts parts = ManifestParts::All);

}  // namespace vex

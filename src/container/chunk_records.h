#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/budget_array.h"
#include "core/result.h"

namespace vex {

// The chunk storage modes as the manifest names them.
inline constexpr std::string_view kModeRaw = "RAW";
inline constexpr std::string_view kModeZstdFrame = "ZSTD_FRAME";
inline constexpr std::string_view kModeCdcDup = "CDC_DUP";
inline constexpr std::string_view kModeRefPatchBasic = "REF_PATCH_BASIC";
inline constexpr std::string_view kModeRefDeltaBasic = "REF_DELTA_BASIC";

// One row of a run's chunk table; a chunk's id is its position.
struct ChunkRecord {
  uint64_t id = 0;
  std::string_view mode;  // one of the mode constants above
  uint64_t offset = 0;    // absolute archive offset of the stored bytes
  uint64_t storedSize = 0;
  uint64_t rawSize = 0;
  uint64_t basisId = 0;
  bool hasBasis = false;
  uint8_t digest[32] = {};  // SHA-256 of the raw chunk
};

// How many chunks each mode stored, in first-seen order.
struct ModeTally {
  struct Entry {
    std::string_view mode;
    uint64_t count = 0;
  };
  std::array<Entry, 8> entries{};
  size_t size = 0;

  std::span<const Entry> view() const { return std::span<const Entry>(entries.data(), size); }
};

// Counts one more chunk of `mode` (the text is kept, not copied: modes are
// constants). OutOfMemory when the tally is full.
Status tallyName(ModeTally& tally, std::string_view mode);

// A released manifest entry, in sorted source order. Strings are borrowed
// from the run's source list. A regular file's chunk ids are
// `chunkIdCount` consecutive elements of the run's chunk-id list, starting
// at `chunkIdStart`.
struct PackedEntry {
  std::string_view path;
  uint64_t mode = 0;
  uint64_t mtimeNs = 0;
  uint64_t size = 0;
  uint64_t chunkIdStart = 0;
  uint64_t chunkIdCount = 0;
  std::string_view linkTarget;
  uint8_t kind = 0;  // 0 directory, 1 regular file, 3 symbolic link
  uint8_t modePresent = 0;
};

// What a pack run hands to the chunked manifest writer: the entries, every
// file's chunk ids one file after another, and the chunk table.
struct ChunkedPayload {
  explicit ChunkedPayload(BudgetAllocator* budget) : entries(budget), chunkIds(budget), chunks(budget) {}

  BudgetArray<PackedEntry> entries;
  BudgetArray<uint64_t> chunkIds;
  BudgetArray<ChunkRecord> chunks;
  ModeTally tally;
  // The archive offset of the next stored byte: the container header comes
  // first, so it starts at 8.
  uint64_t payloadOffset = 8;

  std::span<const uint64_t> chunkIdsOf(const PackedEntry& entry) const {
    return std::span<const uint64_t>(chunkIds.data() + entry.chunkIdStart, entry.chunkIdCount);
  }
};

}  // namespace vex

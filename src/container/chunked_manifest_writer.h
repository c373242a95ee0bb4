#pragma once
#include <cstdint>
#include <span>

#include "container/chunk_records.h"
#include "core/budget_allocator.h"
#include "container/metadata_profile.h"
#include "core/result.h"

namespace vex {

// Whether a set of entries needs entry representation 3: any symbolic link;
// under the exact profile also a mode or mtime word of 0, under the seconds
// profile a mode of 0 or an mtime below one second.
bool needsEntryRepresentation3(std::span<const PackedEntry> entries, MetadataProfile profile);

// The flags a set of entries calls for by its mode words: none when every
// entry records its mode; entry representation 3 and "modes not recorded"
// when none does (every mode word must then be 0). InvalidSourceModePresence
// for a mixed set.
Result<uint64_t> entryModePresenceFlags(std::span<const PackedEntry> entries);

// The binary manifest of a chunked archive ("VM", flags, storage kind 0, the
// mtime-mode file table, the chunk table), in a new buffer charged to
// `budget`. Chunk records must be in id order. InvalidSourceModePresence,
// InvalidUtf8Path (with the failure detail), UnsupportedSourceEntry,
// UnsupportedChunkMode, MissingBasisChunk, OutOfMemory.
Result<BudgetBuffer> encodeChunkedBinaryManifest(BudgetAllocator* budget, uint64_t chunkSize, uint64_t rawBytes,
                                                 const ChunkedPayload& payload);

}  // namespace vex

#pragma once
#include <cstdint>
#include <span>

#include "container/chunk_records.h"
#include "core/budget_allocator.h"
#include "core/result.h"

namespace vex {

// The metadata profiles of a pack run, by their stored values.
enum class MetadataProfile : uint8_t { Exact = 0, Seconds = 1, Content = 2 };

// Whether a set of entries needs entry representation 3: any symbolic link;
// under the exact profile also a mode or mtime word of 0, under the seconds
// profile a mode of 0 or an mtime below one second.
bool needsEntryRepresentation3(std::span<const PackedEntry> entries, MetadataProfile profile);

// The binary manifest of a chunked archive ("VM", flags, storage kind 0, the
// mtime-mode file table, the chunk table), in a new buffer charged to
// `budget`. Chunk records must be in id order. InvalidSourceModePresence,
// InvalidUtf8Path (with the failure detail), UnsupportedSourceEntry,
// UnsupportedChunkMode, MissingBasisChunk, OutOfMemory.
Result<BudgetBuffer> encodeChunkedBinaryManifest(BudgetAllocator* budget, uint64_t chunkSize, uint64_t rawBytes,
                                                 const ChunkedPayload& payload);

}  // namespace vex

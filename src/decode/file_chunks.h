#pragma once
#include <cstddef>
#include <cstdint>

#include "core/budget_allocator.h"
#include "core/json_value.h"
#include "core/result.h"

namespace vex {

// The raw length of each decoded chunk, by chunk id.
struct ChunkLengths {
  const void* context = nullptr;
  size_t count = 0;
  uint64_t (*lengthOf)(const void* context, size_t id) = nullptr;
};

// Checks the manifest's "files" against a decoded chunk table and returns the
// total size of the regular files: the whole array passes parseMemberEntry
// first; every "file" names chunks below the table's count
// (FileChunkOutOfRange) whose lengths add up to its "size"
// (FileSizeMismatch). Chunk ids may repeat and come in any order. Other
// errors: MissingFiles, InvalidFiles, ExpectedObject, ExpectedString,
// ExpectedInteger, UnsupportedFileEntry, MissingFileChunks, InvalidFileChunks.
Result<uint64_t> validateFileChunks(BudgetAllocator* budget, const JsonValue& root, const ChunkLengths& chunks);

}  // namespace vex

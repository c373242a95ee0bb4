#pragma once
#include <cstdint>
#include <optional>
#include <span>

#include "core/budget_allocator.h"
#include "core/budget_array.h"
#include "core/json_value.h"
#include "core/result.h"
#include "decode/file_chunks.h"
#include "read/test_engine.h"
#include "read/verify_workers.h"

namespace vex {

// Workers that get buffers: the spawned ones and the calling thread.
inline constexpr size_t kMaxRunningWorkers = kMaxSpawnedVerifyWorkers + 1;

// The chunk table as verify jobs, when every chunk is RAW or ZSTD_FRAME.
struct JobTable {
  BudgetArray<VerifyJob> jobs;
  VerifySizing sizing;
  uint64_t totalRaw = 0;

  // The raw chunk lengths in the shape validateFileChunks reads.
  ChunkLengths chunkLengths() const;
};

// Reads the whole chunk table ("id" equal to the position, "mode", the raw
// size of at most 8 MiB, the stored range, "raw_sha256"); nullopt when some
// chunk is neither RAW nor ZSTD_FRAME: the table then goes to the sequential
// decoder.
Result<std::optional<JobTable>> buildJobTable(BudgetAllocator& budget, const JsonValue& chunks, uint64_t payloadEnd);

// Allocates one block holding every worker's decoder context, stored and raw
// buffers, sized for the largest chunk, and points `buffers` into it.
// OutOfMemory, CodecFailed.
Result<BudgetBuffer> allocateVerifyBuffers(BudgetAllocator& budget, const VerifySizing& sizing,
                                           std::span<VerifyBuffers> buffers);

// The memory of one worker's buffers.
uint64_t verifyBufferBytes(const VerifySizing& sizing);

}  // namespace vex

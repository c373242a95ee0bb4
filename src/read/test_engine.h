#pragma once
#include <cstdint>
#include <string_view>

#include "core/budget_allocator.h"
#include "core/result.h"
#include "core/system_io.h"

namespace vex {

// What a successful test of an ordinary archive found.
struct TestReport {
  std::string_view archive;            // the path as given (borrowed)
  std::string_view manifestIntegrity;  // "sha256-prefix-16" or "unverified-legacy-footer"
  std::string_view storage;            // "chunked" or "solid"
  uint64_t chunks = 0;                 // chunks verified (0 for solid archives)
  uint64_t fileBytes = 0;              // sum of the regular files' sizes
  bool ok = false;
  // Meaningful only when the parallel verifier ran.
  bool parallel = false;
  uint8_t workersSelected = 0;     // the calling thread included
  uint8_t workersUnavailable = 0;  // could not start or open the archive
};

// Verifies a whole ordinary archive: its manifest, every payload byte (sizes
// and SHA-256 of every chunk) and the member entries against the payload,
// writing nothing but private spool files. Chunk tables of only RAW and
// ZSTD_FRAME chunks are verified by `requestedWorkers` threads (the calling
// thread included; with `autoWorkers` the count is lowered until the buffers
// fit the budget's memory room); other chunk tables are decoded one chunk
// after another. The manifest profile flags are put back on every return.
// The manifest's own member count is not held to `entryLimit`, but a solid
// stream's walk meets at most that many members (EntryLimitExceeded), so a
// stream whose descriptor leaves its counts out cannot run past it.
// Unpack calls this with one worker before it writes into a directory.
Result<TestReport> runArchiveTest(BudgetAllocator& budget, const SystemIo& io, std::string_view archivePath,
                                  uint8_t requestedWorkers, bool autoWorkers, uint64_t entryLimit);

// The sizes that decide what a parallel run holds in memory.
struct VerifySizing {
  uint64_t largestStored = 0;
  uint64_t largestRaw = 0;
  uint64_t chunkCount = 0;
};

// The memory a parallel run with `workers` threads needs: a reservation of
// workers x largest raw + (workers - 1) x 1 MiB, and per worker its stored
// and raw buffers and a zstd decoder context, plus one status byte per chunk.
// Overflow when the sum does not fit 64 bits.
Result<uint64_t> verifyMemoryNeed(uint64_t workers, const VerifySizing& sizing);

}  // namespace vex

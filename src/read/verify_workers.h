#pragma once
#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/error.h"
#include "core/result.h"
#include "core/system_io.h"

struct ZSTD_DCtx_s;

namespace vex {

// Most verify workers started beside the calling thread.
inline constexpr unsigned kMaxSpawnedVerifyWorkers = 64;

// One RAW or ZSTD_FRAME chunk to verify, in chunk-id order.
struct VerifyJob {
  uint64_t offset = 0;
  uint64_t storedSize = 0;
  uint64_t rawSize = 0;
  std::string_view rawSha256;  // borrowed from the manifest
  bool zstd = false;
};

// One byte per chunk, written only by the thread that took the chunk and read
// after every worker was joined.
enum class ChunkStatus : uint8_t {
  Verified = 0,  // or never reached because the run stopped
  SizeMismatch = 1,
  DigestMismatch = 2,
  CodecFailed = 3,
  Truncated = 4,  // the file ended inside the stored bytes
  ReadFailed = 5, // the first recorded error says why
};

// The error a status stands for (None for Verified).
ErrorCode chunkStatusError(ChunkStatus status, ErrorCode firstError);

// What one worker owns, all allocated before any thread starts: a stored and
// a raw buffer (as large as the largest chunk) and a zstd decoder context.
struct VerifyBuffers {
  char* stored = nullptr;
  char* raw = nullptr;
  ZSTD_DCtx_s* decoder = nullptr;
};

// Verifies one chunk whose stored bytes are in `buffers.stored`: a zstd frame
// is decoded in one shot into exactly raw_size bytes of `buffers.raw` (the raw
// bytes of a RAW chunk stay where they are), then the SHA-256 is compared.
ChunkStatus verifyStoredChunk(const VerifyJob& job, const VerifyBuffers& buffers);

// The state one parallel run shares. Workers coordinate without locks: jobs
// are taken by fetch-and-add, the first failure wins a compare-and-swap.
struct VerifyShared {
  VerifyShared(const SystemIo& systemIo, std::string_view path, std::span<const VerifyJob> jobTable,
               ChunkStatus* statusTable)
      : io(systemIo), archivePath(path), jobs(jobTable), statuses(statusTable) {}

  const SystemIo& io;
  std::string_view archivePath;  // every worker opens its own handle
  std::span<const VerifyJob> jobs;
  ChunkStatus* statuses;
  std::atomic<uint64_t> nextJob{0};
  std::atomic<uint64_t> progressBytes{0};  // verified, not yet published
  ErrorCode firstError = ErrorCode::CodecFailed;  // written by the winner of `failed`
  std::atomic<uint8_t> failed{0};
  std::atomic<uint8_t> unavailable{0};  // workers that could not open the archive

  // Records `error` as the first error when this thread is the first to fail.
  void recordFailure(ErrorCode error);
};

// Takes jobs until they run out or a failure is recorded: reads the stored
// bytes, decodes a zstd frame into exactly raw_size bytes, and compares the
// SHA-256. Statuses 1 to 4 go on with the next job; a read error records the
// failure and returns VerifyFailureRecorded. Only the calling thread (`caller`)
// polls cancellation (Cancelled) and publishes progress. A worker that cannot
// open the archive returns VerifyWorkerUnavailable; the caller, the open error.
Status verifyChunkJobs(VerifyShared& shared, const VerifyBuffers& buffers, bool caller);

// Runs the jobs on the calling thread (buffers[0]) and up to
// buffers.size() - 1 spawned workers (1 MiB stacks, 4 KiB guard pages), and
// joins them all before returning. A worker that cannot be started is counted
// in `spawnFailures` (saturating at 255) and the others take its share.
// Returns the calling thread's result of verifyChunkJobs.
Status runVerifyWorkers(VerifyShared& shared, std::span<const VerifyBuffers> buffers, uint8_t& spawnFailures);

}  // namespace vex

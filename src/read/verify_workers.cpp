/*
 * Runs the parallel chunk verification. The calling thread and the spawned threads each open the
 * archive, take job indexes from a shared counter, read and verify each chunk in their own
 * buffers, and record any status other than Verified. The first failure is kept by a
 * compare-and-swap on `failed`, which also stops every loop before its next job. Only the calling
 * thread polls cancellation and publishes progress, draining what the workers add to
 * progressBytes. runVerifyWorkers joins the spawned threads before it returns.
 */
#include "read/verify_workers.h"
#include "container/open_archive.h"

#include <algorithm>
#include <new>

#include "codec/zstd_api.h"
#include "core/cancel.h"
#include "core/progress_hooks.h"
#include "core/sha256.h"
#include "core/system_fd.h"
#include "core/worker_thread.h"
#include "decode/digest_text.h"

namespace vex {
namespace {

// Stack size of each spawned worker.
constexpr size_t kWorkerStackBytes = 1048576;

// Handed to a spawned worker, which frees it.
struct WorkerStart {
  VerifyShared* shared;
  const VerifyBuffers* buffers;
};

void publishProgress(VerifyShared& shared) {
  // Exchanging with 0 hands each verified byte to progress exactly once, however many workers
  // added to the counter.
  const uint64_t bytes = shared.progressBytes.exchange(0, std::memory_order_relaxed);
  if (bytes != 0) addProgress(bytes, 0);
}

void* runVerifyWorker(void* startRecord) {
  auto* start = static_cast<WorkerStart*>(startRecord);
  VerifyShared& shared = *start->shared;
  // false: a spawned worker neither polls cancellation nor publishes progress.
  Status done = verifyChunkJobs(shared, *start->buffers, false);
  if (!done) {
    // A worker that cannot open the archive is only counted, and its jobs fall to the others.
    if (done.error() == ErrorCode::VerifyWorkerUnavailable) {
      shared.unavailable.fetch_add(1, std::memory_order_relaxed);
    } else if (done.error() != ErrorCode::VerifyFailureRecorded) {
      // VerifyFailureRecorded is skipped because that failure is already recorded.
      shared.recordFailure(done.error());
    }
  }
  // The worker frees its own start record, since the spawner does not wait for it.
  delete start;
  return nullptr;
}

bool spawnVerifyWorker(WorkerThread& thread, VerifyShared& shared, const VerifyBuffers& buffers) {
  // nothrow: a refused allocation counts as a spawn failure instead of throwing.
  auto* start = new (std::nothrow) WorkerStart{&shared, &buffers};
  if (start == nullptr) return false;
  if (startWorkerThread(thread, kWorkerStackBytes, runVerifyWorker, start)) return true;
  // The thread never started, so the record is still the spawner's to free.
  delete start;
  return false;
}

}  // namespace

ChunkStatus verifyStoredChunk(const VerifyJob& job, const VerifyBuffers& buffers) {
  // A RAW chunk's stored bytes are hashed where they are.
  std::string_view raw(buffers.stored, job.storedSize);
  if (job.zstd) {
    // One shot into exactly raw_size bytes: a frame cannot expand past it.
    const size_t decoded =
        ZSTD_decompressDCtx(buffers.decoder, buffers.raw, job.rawSize, buffers.stored, job.storedSize);
    if (ZSTD_isError(decoded)) return ChunkStatus::CodecFailed;
    // A frame that ends short of raw_size fails here.
    if (decoded != job.rawSize) return ChunkStatus::SizeMismatch;
    raw = std::string_view(buffers.raw, job.rawSize);
  }
  uint8_t digest[kSha256Bytes];
  sha256Digest(raw, digest);
  return digestTextMatches(job.rawSha256, digest) ? ChunkStatus::Verified : ChunkStatus::DigestMismatch;
}

ErrorCode chunkStatusError(ChunkStatus status, ErrorCode firstError) {
  switch (status) {
    case ChunkStatus::Verified: return ErrorCode::None;
    case ChunkStatus::SizeMismatch: return ErrorCode::ChunkSizeMismatch;
    case ChunkStatus::DigestMismatch: return ErrorCode::ChunkDigestMismatch;
    case ChunkStatus::CodecFailed: return ErrorCode::CodecFailed;
    case ChunkStatus::Truncated: return ErrorCode::TruncatedArchive;
    // ReadFailed has no code of its own, so the recorded first error supplies it.
    case ChunkStatus::ReadFailed: return firstError;
  }
  // Reached only for a value outside the enumerators.
  return firstError;
}

void VerifyShared::recordFailure(ErrorCode error) {
  uint8_t expected = 0;
  // Only the thread that flips 0 to 1 writes firstError, and later failures are dropped.
  // firstError is read only after the workers are joined.
  if (failed.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) firstError = error;
}

Status verifyChunkJobs(VerifyShared& shared, const VerifyBuffers& buffers, bool caller) {
  Result<int> opened = openArchiveFile(shared.io, shared.archivePath);
  // A spawned worker's open failure is kept distinct, so the run can go on without it. The calling
  // thread's open failure ends the run.
  if (!opened) return caller ? opened.error() : ErrorCode::VerifyWorkerUnavailable;
  SystemFd archive(shared.io, *opened);
  // Checked before each job, so after a failure each thread finishes at most the chunk it holds.
  while (shared.failed.load(std::memory_order_acquire) == 0) {
    if (caller) {
      // A cancellation returns at once; runVerifyWorkers then sets `failed` to stop the workers.
      VEX_TRY(pollCancellation());
      publishProgress(shared);
    }
    // The counter only hands out distinct indexes, and any value past the end just ends the loop.
    const uint64_t index = shared.nextJob.fetch_add(1, std::memory_order_relaxed);
    if (index >= shared.jobs.size()) break;
    const VerifyJob& job = shared.jobs[index];
    Result<size_t> read = shared.io.readAt(archive.get(), buffers.stored, job.storedSize, job.offset);
    if (!read) {
      shared.statuses[index] = ChunkStatus::ReadFailed;
      shared.recordFailure(read.error());
      return ErrorCode::VerifyFailureRecorded;
    }
    // A short read means the file ended inside the stored range.
    ChunkStatus status = *read < job.storedSize ? ChunkStatus::Truncated : verifyStoredChunk(job, buffers);
    if (status == ChunkStatus::Verified) {
      // A verified chunk leaves its status at the zeroed value and adds its raw size to progress.
      shared.progressBytes.fetch_add(job.rawSize, std::memory_order_relaxed);
    } else {
      // Statuses 1 to 4 are written and the loop goes on. The verdict comes from the scan that
      // runs after the join.
      shared.statuses[index] = status;
    }
  }
  return {};
}

Status runVerifyWorkers(VerifyShared& shared, std::span<const VerifyBuffers> buffers, uint8_t& spawnFailures) {
  // The digest path is chosen once per process; settle it before any worker
  // can race for it.
  (void)sha256Implementation();
  WorkerThread threads[kMaxSpawnedVerifyWorkers];
  // buffers[0] belongs to the caller, so 4 buffers spawn 3 workers. The span must hold at least
  // one entry.
  const size_t spawned = std::min<size_t>(buffers.size() - 1, kMaxSpawnedVerifyWorkers);
  spawnFailures = 0;
  for (size_t k = 1; k <= spawned; ++k) {
    // A failed spawn leaves its buffers idle while the others take its jobs.
    if (!spawnVerifyWorker(threads[k - 1], shared, buffers[k]) && spawnFailures < 255) ++spawnFailures;
  }
  Status own = verifyChunkJobs(shared, buffers[0], true);
  // The caller's own failure stops the others after their current chunk.
  if (!own && own.error() != ErrorCode::VerifyFailureRecorded) shared.failed.exchange(1, std::memory_order_acq_rel);
  // Joining before returning keeps the shared state and buffers alive for as long as any thread
  // uses them.
  for (size_t k = 0; k < spawned; ++k) joinWorkerThread(threads[k]);
  // A last drain catches bytes added after the caller's final poll.
  publishProgress(shared);
  return own;
}

}  // namespace vex

/*
 * Drives one archive test: it opens the archive, loads the manifest, and verifies the payload
 * either as a solid stream or as a chunk table. A chunk table made only of RAW and ZSTD_FRAME
 * chunks becomes a job table that a pool of workers checks in parallel; any other table falls back
 * to decodeChunk. In both cases validateFileChunks then holds the member entries to the verified
 * chunk lengths. The parallel path fixes the worker count against the budget's memory room before
 * it reserves headroom and allocates statuses and buffers, so the memory it holds follows
 * verifyMemoryNeed.
 */
#include "read/test_engine.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "codec/zstd_api.h"
#include "container/load_manifest.h"
#include "container/manifest_tree.h"
#include "container/open_archive.h"
#include "core/budget_array.h"
#include "core/progress_hooks.h"
#include "decode/chunk_decode.h"
#include "decode/file_chunks.h"
#include "decode/stored_payload.h"
#include "read/solid_verification.h"
#include "read/verify_jobs.h"
#include "read/verify_workers.h"

namespace vex {
namespace {

// Headroom kept per extra worker. It appears both in the reservation and in verifyMemoryNeed, and
// the two must agree.
constexpr uint64_t kWorkerSpacing = 1048576;
// Counts down from the request. With autoWorkers, 8 requested and room for 5, it tries 8, 7, 6 and
// 5, then returns 5. An explicit count gets a single try, and a request of 0 is treated as 1.
Result<uint64_t> chooseWorkerCount(const BudgetAllocator& budget, uint8_t requested, bool autoWorkers,
                                   const VerifySizing& sizing) {
  const uint64_t room = budget.memoryRoom();
  for (uint64_t workers = std::max<uint8_t>(requested, 1);; --workers) {
    if (VEX_TRY(verifyMemoryNeed(workers, sizing)) <= room) return workers;
    if (!autoWorkers || workers == 1) return ErrorCode::MemoryBudgetExceeded;
  }
}


struct ParallelOutcome {
  uint8_t workersSelected = 0;
  uint8_t workersUnavailable = 0;
};

// Sizes, allocates and runs the verify workers over the job table, then
// decides the verdict from the statuses in chunk order.
Result<ParallelOutcome> verifyInParallel(BudgetAllocator& budget, const SystemIo& io, std::string_view archivePath,
                                         const JobTable& table, uint64_t members, uint8_t requested,
                                         bool autoWorkers) {
  const VerifySizing& sizing = table.sizing;
  const uint64_t workers = VEX_TRY(chooseWorkerCount(budget, requested, autoWorkers, sizing));
  // Held for the whole run; this is the first term of verifyMemoryNeed. For example, 4 workers
  // with an 8 MiB largest raw chunk reserve 32 MiB + 3 MiB.
  MemoryReservation reservation =
      VEX_TRY(MemoryReservation::make(&budget, workers * sizing.largestRaw + (workers - 1) * kWorkerSpacing));
  BudgetBuffer statuses = VEX_TRY(BudgetBuffer::allocate(&budget, sizing.chunkCount));
  // Zero is ChunkStatus::Verified, so a chunk that no worker reached reads as verified. A stopped
  // run is caught by `failed` below.
  if (!statuses.empty()) std::memset(statuses.data(), 0, statuses.size());

  // Workers past the spawn limit would never run, so they get no buffers.
  const size_t running = static_cast<size_t>(std::min<uint64_t>(workers, kMaxRunningWorkers));
  std::array<VerifyBuffers, kMaxRunningWorkers> buffers;
  // `block` owns the memory the buffers point into, so it must outlive runVerifyWorkers.
  BudgetBuffer block = VEX_TRY(allocateVerifyBuffers(budget, sizing, std::span<VerifyBuffers>(buffers.data(), running)));

  // The status bytes are viewed as ChunkStatus, a one-byte enum.
  VerifyShared shared(io, archivePath, std::span<const VerifyJob>(table.jobs.data(), table.jobs.size()),
                      reinterpret_cast<ChunkStatus*>(statuses.data()));
  setProgressPhase(ProgressPhase::Verify);
  setProgressTotals(table.totalRaw, true, members, true);
  uint8_t spawnFailures = 0;
  Status own = runVerifyWorkers(shared, std::span<const VerifyBuffers>(buffers.data(), running), spawnFailures);
  // VerifyFailureRecorded means the failure already sits in the shared state, where the checks
  // below find it.
  if (!own && own.error() != ErrorCode::VerifyFailureRecorded) return own.error();

  // Scanning in chunk order makes the reported error that of the lowest-numbered failed chunk, not
  // the first one a thread happened to hit.
  for (uint64_t index = 0; index < sizing.chunkCount; ++index) {
    const ChunkStatus status = shared.statuses[index];
    if (status != ChunkStatus::Verified) return chunkStatusError(status, shared.firstError);
  }
  // A failure recorded without a status, such as a worker's non-read error, leaves every status
  // Verified, so the flag is checked after the scan.
  if (shared.failed.load() != 0) return shared.firstError;
  // Both counts are clamped to 255 to fit the report's byte fields.
  const unsigned unavailable = shared.unavailable.load() + unsigned{spawnFailures};
  return ParallelOutcome{static_cast<uint8_t>(std::min<uint64_t>(workers, 255)),
                         static_cast<uint8_t>(std::min(unavailable, 255u))};
}

Status verifyChunked(BudgetAllocator& budget, const SystemIo& io, std::string_view archivePath, const JsonValue& root,
                     uint64_t payloadEnd, uint64_t members, uint8_t requested, bool autoWorkers, TestReport& report) {
  const JsonValue* chunks = root.find("chunks");
  if (chunks == nullptr) return ErrorCode::MissingChunks;
  if (!chunks->isArray()) return ErrorCode::InvalidChunks;
  // nullopt is not an error: it routes a table with other modes to the sequential decoder below.
  std::optional<JobTable> table = VEX_TRY(buildJobTable(budget, *chunks, payloadEnd));
  if (table) {
    const ParallelOutcome outcome =
        VEX_TRY(verifyInParallel(budget, io, archivePath, *table, members, requested, autoWorkers));
    // Member entries are checked only after every chunk has verified, against the job table's raw
    // lengths.
    report.fileBytes = VEX_TRY(validateFileChunks(&budget, root, table->chunkLengths()));
    report.chunks = table->jobs.size();
    report.parallel = true;
    report.workersSelected = outcome.workersSelected;
    report.workersUnavailable = outcome.workersUnavailable;
    return {};
  }
  // The sequential path decodes every chunk through decodeChunk and gives no byte total for
  // progress.
  SpooledPayload payload = VEX_TRY(decodeChunk(&budget, io, archivePath, root, payloadEnd));
  setProgressPhase(ProgressPhase::Verify);
  setProgressTotals(0, false, members, true);
  report.fileBytes = VEX_TRY(validateFileChunks(&budget, root, payload.chunkLengths()));
  report.chunks = payload.rangeCount;
  return {};
}

}  // namespace

// Sums the terms a parallel run holds: the reservation, each worker's aligned buffer slice, and
// one status byte per chunk. For example, 2 workers, a 1 MiB largest raw chunk, a slice S and 10
// chunks need 2 MiB + 1 MiB + 2S + 10 bytes. Callers pass at least one worker; otherwise workers -
// 1 would wrap.
Result<uint64_t> verifyMemoryNeed(uint64_t workers, const VerifySizing& sizing) {
  const uint64_t slice = verifyBufferBytes(sizing);
  uint64_t need = 0;
  uint64_t term;
  if (__builtin_mul_overflow(workers, sizing.largestRaw, &term) || __builtin_add_overflow(need, term, &need) ||
      __builtin_mul_overflow(workers - 1, kWorkerSpacing, &term) || __builtin_add_overflow(need, term, &need) ||
      __builtin_mul_overflow(workers, slice, &term) || __builtin_add_overflow(need, term, &need) ||
      __builtin_add_overflow(need, sizing.chunkCount, &need)) {
    return ErrorCode::Overflow;
  }
  return need;
}

Result<TestReport> runArchiveTest(BudgetAllocator& budget, const SystemIo& io, std::string_view archivePath,
                                  uint8_t requestedWorkers, bool autoWorkers, uint64_t entryLimit) {
  OpenedArchive opened = VEX_TRY(openArchive(&budget, io, archivePath));
  Manifest manifest = VEX_TRY(loadManifest(&budget, opened.manifest.view()));
  opened.manifest.reset();  // the tree keeps nothing of the stored bytes
  const JsonValue& root = manifest.root();
  if (!root.isObject()) return ErrorCode::ExpectedObject;

  TestReport report;
  report.archive = archivePath;
  report.manifestIntegrity = manifestIntegrityName(opened);
  // A manifest without a string "storage" is taken as chunked, and any string other than the two
  // names is refused.
  report.storage = "chunked";
  if (const JsonValue* storage = root.find("storage"); storage != nullptr && storage->isString()) {
    if (storage->text() == "solid") report.storage = "solid";
    else if (storage->text() != "chunked") return ErrorCode::UnsupportedStorage;
  }

  // Made before loadManifestProfile changes the flags, so that they are restored when this goes
  // out of scope on any return.
  SavedManifestProfileFlags savedFlags;
  loadManifestProfile(root);
  const uint64_t members = countManifestMembers(root);
  setProgressPhase(ProgressPhase::Decode);
  setProgressTotals(0, false, members, true);
  // The payload runs up to where the manifest starts.
  const uint64_t payloadEnd = opened.manifestStart;
  if (report.storage == "solid") {
    report.fileBytes = VEX_TRY(verifySolidPayload(budget, io, archivePath, root, payloadEnd, entryLimit));
  } else {
    VEX_TRY(verifyChunked(budget, io, archivePath, root, payloadEnd, members, requestedWorkers, autoWorkers, report));
  }
  // Reached only after every check has passed, because each failure returns early.
  report.ok = true;
  return report;
}

}  // namespace vex

#include "pack/pack_pipeline.h"

#include "container/archive_format.h"
#include "container/archive_writer.h"
#include "container/chunked_manifest_writer.h"
#include "container/manifest_codec_choice.h"
#include "core/cancel.h"
#include "core/output_staging.h"
#include "core/publication.h"
#include "core/sha256.h"
#include "pack/name_arena.h"
#include "pack/pack_planning.h"
#include "pack/pack_preparation.h"
#include "pack/pack_report.h"
#include "pack/payload_production.h"
#include "pack/source_reading.h"
#include "pipeline/chunk_pipeline.h"

namespace vex {
namespace {

constexpr std::string_view kUltrafastManifestCodec = "vex-binary-v1";

uint64_t trailerLengthFor(uint64_t manifestLength) {
  if (manifestLength < 256) return 18;
  if (manifestLength <= UINT32_MAX) return 22;
  return 32;
}

// The manifest after the payload, then the trailer; the free space is
// checked first so that a full disk fails before the archive is finished.
Status finishContainer(const SystemIo& io, int stagingFd, std::string_view manifest) {
  FreeSpaceCheck check;
  check.unitInterval = 1;
  check.unitsSince = 1;
  check.reserve = manifest.size() + trailerLengthFor(manifest.size());
  VEX_TRY(checkFreeSpace(check, stagingFd));
  VEX_TRY(writeAllToFile(stagingFd, io, manifest));
  return writeTrailer(io, stagingFd, manifest);
}

// The worker-pool road from the staging file to the published archive.
Result<PackResult> packIntoStagingFile(const SystemIo& io, BudgetAllocator& budget, std::string_view outputPath,
                                       const PackOptions& options, const PackSources& sources,
                                       PackPlanning& planning, StagingFile& staging, CommitStates& states) {
  VEX_TRY(writeAllToFile(staging.fd, io, kArchiveHeader));
  std::span<const SourceEntry> entries(sources.entries.data(), sources.entries.size());
  ChunkedPayload payload(&budget);
  ProductionCounts counts =
      VEX_TRY(produceChunkedPayload(io, budget, options, entries, planning, staging.fd, payload));

  VEX_TRY(traceCandidateStart());
  BudgetBuffer manifest =
      VEX_TRY(encodeChunkedBinaryManifest(&budget, options.chunkSize, counts.rawBytes, payload));
  VEX_TRY(checkStoredManifestSize(manifest.view()));
  VEX_TRY(recheckSources(io, entries));
  VEX_TRY(finishContainer(io, staging.fd, manifest.view()));

  PackResult result;
  result.archivePath = std::string(outputPath);
  result.archiveSize = VEX_TRY(publishArchive(io, staging, outputPath, options.overwrite, states));
  result.rawBytes = counts.rawBytes;
  result.files = counts.files;
  result.dirs = counts.dirs;
  result.symlinks = sources.totals.symlinks;
  result.chunks = payload.chunks.size();
  result.storage = "chunked";
  result.manifestCodec = kUltrafastManifestCodec;
  result.metadataProfile = "exact";
  for (const ModeTally::Entry& mode : payload.tally.view()) result.modes.push_back({std::string(mode.mode), mode.count});
  result.metadataLoss = listDroppedMetadata(sources.metadataLoss);
  result.objective = options.objective;
  result.plan = counts.pool;
  result.plan.plan = planning.plan;
  return result;
}

}  // namespace

Result<PackResult> runPackPipeline(const SystemIo& io, BudgetAllocator& budget, std::string_view sourcePath,
                                   std::string_view outputPath, const PackOptions& options, CommitStates& states) {
  NameArena arena(&budget);
  PackSources sources = VEX_TRY(checkAndCollectSources(arena, io, sourcePath, outputPath, options));
  PackPlanning planning = VEX_TRY(planPackRun(io, budget, sourcePath, outputPath, options, sources));
  // The per-chunk search and the solid-group search of compact and fast are
  // not built: refuse before anything is written.
  if (!options.level) return ErrorCode::OperationUnsupported;

  StagingFile staging = VEX_TRY(createStagingFile(io, outputPath));
  states.publication = Publication::NotCommitted;
  auto result = packIntoStagingFile(io, budget, outputPath, options, sources, planning, staging, states);
  if (!result) {
    discardTemporaryOutput(io, staging, states);
    return result.error();
  }
  result->memoryLimit = options.memoryLimit;
  result->governedMemoryPeak = budget.memoryPeak();
  result->spoolLimit = options.spoolLimit;
  result->plannedSpoolPeak = budget.spoolPeak();
  result->plan.memoryLimit = budget.memoryLimit();
  result->plan.memoryPeak = budget.memoryPeak();
  result->plan.shaAccelerated = sha256Implementation() == Sha256Implementation::Hardware;
  return result;
}

}  // namespace vex

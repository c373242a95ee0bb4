#include "pack/pack_pipeline.h"

#include "container/archive_format.h"
#include "container/archive_writer.h"
#include "container/chunked_manifest_writer.h"
#include "container/manifest_codec_choice.h"
#include "core/cancel.h"
#include "core/output_staging.h"
#include "core/publication.h"
#include "core/sha256.h"
#include "core/name_arena.h"
#include "core/spool_file.h"
#include "pack/pack_planning.h"
#include "pack/pack_preparation.h"
#include "pack/pack_report.h"
#include "pack/payload_production.h"
#include "pack/source_reading.h"
#include "pipeline/chunk_pipeline.h"

namespace vex {
namespace {

constexpr std::string_view kUltrafastManifestCodec = "vex-binary-v1";
// Larger inputs never try a solid archive.
constexpr uint64_t kSolidGroupInputLimit = 536870912;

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

// The result of a run that published a chunked archive.
PackResult chunkedResult(std::string_view outputPath, uint64_t archiveSize, std::string_view manifestCodec,
                         const PackOptions& options, const PackSources& sources, const ProductionCounts& counts,
                         const ChunkedPayload& payload) {
  PackResult result;
  result.archivePath = std::string(outputPath);
  result.archiveSize = archiveSize;
  result.rawBytes = counts.rawBytes;
  result.files = counts.files;
  result.dirs = counts.dirs;
  result.symlinks = sources.totals.symlinks;
  result.chunks = payload.chunks.size();
  result.storage = "chunked";
  result.manifestCodec = std::string(manifestCodec);
  result.metadataProfile = "exact";
  for (const ModeTally::Entry& mode : payload.tally.view()) result.modes.push_back({std::string(mode.mode), mode.count});
  result.metadataLoss = listDroppedMetadata(sources.metadataLoss);
  result.objective = options.objective;
  return result;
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

  uint64_t archiveSize = VEX_TRY(publishArchive(io, staging, outputPath, options.overwrite, states));
  PackResult result =
      chunkedResult(outputPath, archiveSize, kUltrafastManifestCodec, options, sources, counts, payload);
  result.plan = counts.pool;
  result.plan.plan = planning.plan;
  return result;
}

// An archive the run may write: its manifest as stored, with its codec, and
// its size when complete.
struct PackCandidate {
  ManifestCodecChoice manifest;
  uint64_t size = 0;
};

// Header, payload, manifest and the trailer its length calls for.
uint64_t estimateArchiveSize(uint64_t payloadLength, uint64_t manifestLength) {
  return kArchiveHeader.size() + payloadLength + manifestLength + trailerLengthFor(manifestLength);
}

// The solid-group search is not part of this build: it offers no candidate,
// so the chunked archive always stands. The call sits where the search will
// be, behind its eligibility, so that the candidate order stays as it will
// be: inputs of at most 512 MiB pass a candidate checkpoint first.
Result<bool> solidGroupWins(const PackCandidate& chunked, uint64_t rawBytes) {
  (void)chunked;
  if (rawBytes > kSolidGroupInputLimit) return false;
  VEX_TRY(traceCandidateStart());
  return false;
}

// The search road from the payload spool to the published archive.
Result<PackResult> packFromSearchSpools(const SystemIo& io, BudgetAllocator& budget, std::string_view outputPath,
                                        const PackOptions& options, const PackSources& sources,
                                        CommitStates& states) {
  std::span<const SourceEntry> entries(sources.entries.data(), sources.entries.size());
  SpoolFile payloadSpool = VEX_TRY(createSpoolFile(io, "chunk-payloads"));
  ChunkedPayload payload(&budget);
  CandidateLedger ledger(&budget);
  ProductionCounts counts;
  {
    SpoolFile rawSpool = VEX_TRY(createSpoolFile(io, "chunk-raw"));
    counts = VEX_TRY(
        produceSearchedPayload(io, budget, options, entries, payloadSpool.fd(), rawSpool.fd(), payload, ledger));
  }  // the raw copies are no longer needed
  VEX_TRY(recheckSources(io, entries));
  uint64_t payloadLength = payload.payloadOffset - kArchiveHeader.size();

  VEX_TRY(traceCandidateStart());
  BudgetBuffer encoded = VEX_TRY(encodeChunkedBinaryManifest(&budget, options.chunkSize, counts.rawBytes, payload));
  PackCandidate chunked;
  chunked.manifest = VEX_TRY(chooseBinaryManifestCodec(&budget, encoded));
  chunked.size = estimateArchiveSize(payloadLength, chunked.manifest.bytes.size());
  VEX_TRY(solidGroupWins(chunked, counts.rawBytes));

  VEX_TRY(recheckSources(io, entries));
  uint64_t archiveSize = VEX_TRY(writeArchiveFromSpool(io, outputPath, payloadSpool.path(), payloadLength,
                                                       chunked.manifest.bytes.view(), options.overwrite, states));
  return chunkedResult(outputPath, archiveSize, chunked.manifest.codec, options, sources, counts, payload);
}

}  // namespace

Result<PackResult> runPackPipeline(const SystemIo& io, BudgetAllocator& budget, std::string_view sourcePath,
                                   std::string_view outputPath, const PackOptions& options, CommitStates& states) {
  NameArena arena(&budget);
  PackSources sources = VEX_TRY(checkAndCollectSources(arena, io, sourcePath, outputPath, options));
  PackPlanning planning = VEX_TRY(planPackRun(io, budget, sourcePath, outputPath, options, sources));
  auto result = [&]() -> Result<PackResult> {
    if (options.searchRoad) return packFromSearchSpools(io, budget, outputPath, options, sources, states);
    StagingFile staging = VEX_TRY(createStagingFile(io, outputPath));
    states.publication = Publication::NotCommitted;
    auto written = packIntoStagingFile(io, budget, outputPath, options, sources, planning, staging, states);
    if (!written) discardTemporaryOutput(io, staging, states);
    return written;
  }();
  if (!result) return result.error();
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

#include "pack/pack_pipeline.h"

#include "container/archive_format.h"
#include "container/archive_writer.h"
#include "container/chunked_manifest_writer.h"
#include "container/metadata_profile.h"
#include "container/manifest_codec_choice.h"
#include "core/cancel.h"
#include "core/failure_detail.h"
#include "core/output_place.h"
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
#include "pipeline/chunk_search.h"
#include "solid/generic_spool_search.h"
#include "solid/jsonl_shortcut_search.h"
#include "solid/materialized_search.h"
#include "solid/solid_candidates.h"

namespace vex {
namespace {

constexpr std::string_view kUltrafastManifestCodec = "vex-binary-v1";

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

// What the result of a published archive says whatever its storage.
PackResult publishedResult(std::string_view outputPath, uint64_t archiveSize, std::string_view manifestCodec,
                           const PackOptions& options, const PackSources& sources, const ProductionCounts& counts) {
  PackResult result;
  result.archivePath = std::string(outputPath);
  result.archiveSize = archiveSize;
  result.rawBytes = counts.rawBytes;
  result.files = counts.files;
  result.dirs = counts.dirs;
  result.symlinks = sources.totals.symlinks;
  result.manifestCodec = std::string(manifestCodec);
  result.metadataLoss = listDroppedMetadata(sources.metadataLoss);
  result.objective = options.objective;
  return result;
}

// The result of a run that published a chunked archive.
PackResult chunkedResult(std::string_view outputPath, uint64_t archiveSize, std::string_view manifestCodec,
                         const PackOptions& options, const PackSources& sources, const ProductionCounts& counts,
                         const ChunkedPayload& payload) {
  PackResult result = publishedResult(outputPath, archiveSize, manifestCodec, options, sources, counts);
  result.chunks = payload.chunks.size();
  result.storage = "chunked";
  result.metadataProfile = "exact";
  for (const ModeTally::Entry& mode : payload.tally.view()) result.modes.push_back({std::string(mode.mode), mode.count});
  return result;
}

// The worker-pool road from the staging file to the published archive.
Result<PackResult> packIntoStagingFile(const SystemIo& io, BudgetAllocator& budget, std::string_view outputPath,
                                       const PackOptions& options, const PackSources& sources,
                                       PackPlanning& planning, StagingFile& staging, CommitStates& states) {
  VEX_TRY(namingOutput(writeAllToFile(staging.fd, io, kArchiveHeader), outputPath));
  std::span<const SourceEntry> entries(sources.entries.data(), sources.entries.size());
  ChunkedPayload payload(&budget);
  ProductionCounts counts = VEX_TRY(
      produceChunkedPayload(io, budget, options, entries, planning, PayloadTarget{staging.fd, outputPath}, payload));

  VEX_TRY(traceCandidateStart());
  BudgetBuffer manifest =
      VEX_TRY(encodeChunkedBinaryManifest(&budget, options.chunkSize, counts.rawBytes, payload));
  VEX_TRY(checkStoredManifestSize(manifest.view()));
  VEX_TRY(recheckSources(io, entries));
  VEX_TRY(namingOutput(finishContainer(io, staging.fd, manifest.view()), outputPath));

  uint64_t archiveSize = VEX_TRY(publishArchive(io, staging, options.overwrite, states));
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

// The result of a run that published a solid archive: one chunk, the
// frame's mode, and the metadata profile asked for.
PackResult solidResult(std::string_view outputPath, uint64_t archiveSize, std::string_view manifestCodec,
                       std::string_view frameKind, const PackOptions& options, const PackSources& sources,
                       const ProductionCounts& counts) {
  PackResult result = publishedResult(outputPath, archiveSize, manifestCodec, options, sources, counts);
  result.chunks = 1;
  result.storage = "solid";
  result.metadataProfile = std::string(options.metadataProfile);
  result.modes.push_back({std::string(frameKind), 1});
  return result;
}

// The best of the solid-group search: in memory (the materialized search)
// or in a spool file (the spool strategies); at most one is present.
struct SolidGroupBest {
  SolidIncumbent image;
  SpoolIncumbent spool;
};

// The fast objective tries only the allowlisted solid candidates: the
// others are on the ledger as skipped before anything runs.
Status noteCandidatesOutsideObjective(Objective objective, CandidateLedger& ledger) {
  for (const SolidCandidateRow& row : solidCandidateCatalog()) {
    bool tried = objective == Objective::Compact || (objective == Objective::Fast && row.allowlisted);
    if (!tried) VEX_TRY(ledger.add(CandidateLedger::List::Skipped, row.id));
  }
  return {};
}

// The solid-group search of the input, when it has one: the smallest solid
// candidate of the strategy the input calls for, which the caller writes
// only when it beats the chunked one.
Result<SolidGroupBest> searchSolidGroup(const SystemIo& io, BudgetAllocator& budget, std::string_view sourcePath,
                                        const PackOptions& options, std::span<const SourceEntry> entries,
                                        const ChunkedPayload& payload, const ProductionCounts& counts,
                                        const PackCandidate& chunked, CandidateLedger& ledger) {
  SolidGroupBest best;
  if (!wantsSolidCandidates(solidSearchRequested(options), false, options.policy, counts.files, counts.rawBytes)) {
    return best;
  }
  const bool shortcutSet = isJsonlShortcutSet(entries, counts.rawBytes);
  const SolidStrategy strategy = chooseSolidStrategy(shortcutSet, counts.rawBytes);
  if (strategy == SolidStrategy::None) return best;
  VEX_TRY(traceCandidateStart());

  SolidTrace trace(&budget, options.objective, &ledger);
  trace.open(chunked.size);
  SolidGroupInputs inputs(io);
  inputs.sourcePath = sourcePath;
  inputs.entries = entries;
  inputs.packed = std::span<const PackedEntry>(payload.entries.data(), payload.entries.size());
  inputs.contentBytes = counts.rawBytes;
  inputs.files = counts.files;
  inputs.directories = counts.dirs;
  inputs.policy = options.policy;
  inputs.profile = VEX_TRY(parseMetadataProfile(options.metadataProfile));
  switch (strategy) {
    case SolidStrategy::Materialized: best.image = VEX_TRY(searchMaterialized(&budget, inputs, trace)); break;
    case SolidStrategy::GenericSpool: best.spool = VEX_TRY(searchGenericSpool(&budget, inputs, trace)); break;
    case SolidStrategy::JsonlShortcut:
      best.spool = VEX_TRY(searchStructuredJsonlShortcut(&budget, inputs, trace));
      break;
    case SolidStrategy::None: break;
  }
  // A signal during the last candidate is acted on here, before anything
  // is written.
  VEX_TRY(pollCancellation());
  return best;
}

// The search road from the payload spool to the published archive: the
// chunked archive, unless the solid group gives a strictly smaller one.
Result<PackResult> packFromSearchSpools(const SystemIo& io, BudgetAllocator& budget, std::string_view sourcePath,
                                        OutputPlace& output, const PackOptions& options,
                                        const PackSources& sources, CommitStates& states) {
  const std::string_view outputPath = output.outputPath();
  std::span<const SourceEntry> entries(sources.entries.data(), sources.entries.size());
  // The payload goes through spools the run cannot do without: a failure
  // there, a full file system included, names the spool directory. The
  // solid search after it steps past shortages of its own spools.
  const std::string_view spoolDirectory = spoolDirectorySetting();
  SpoolFile payloadSpool = VEX_TRY(namingSpool(createSpoolFile(io, "chunk-payloads")));
  ChunkedPayload payload(&budget);
  CandidateLedger ledger(&budget);
  VEX_TRY(noteCandidatesOutsideObjective(options.objective, ledger));
  ProductionCounts counts;
  {
    SpoolFile rawSpool = VEX_TRY(namingSpool(createSpoolFile(io, "chunk-raw")));
    const SearchSpools spools{PayloadTarget{payloadSpool.fd(), spoolDirectory}, rawSpool.fd()};
    counts = VEX_TRY(produceSearchedPayload(io, budget, options, entries, spools, payload, ledger));
  }  // the raw copies are no longer needed
  VEX_TRY(recheckSources(io, entries));
  uint64_t payloadLength = payload.payloadOffset - kArchiveHeader.size();

  VEX_TRY(traceCandidateStart());
  BudgetBuffer encoded = VEX_TRY(encodeChunkedBinaryManifest(&budget, options.chunkSize, counts.rawBytes, payload));
  PackCandidate chunked;
  chunked.manifest = VEX_TRY(chooseBinaryManifestCodec(&budget, encoded));
  chunked.size = estimateArchiveSize(payloadLength, chunked.manifest.bytes.size());
  SolidGroupBest solid =
      VEX_TRY(searchSolidGroup(io, budget, sourcePath, options, entries, payload, counts, chunked, ledger));

  VEX_TRY(recheckSources(io, entries));
  if (solidArchiveWins(solid.image, chunked.size)) {
    payloadSpool.release();  // the chunked payload is not needed
    const std::string_view slices[] = {solid.image.payload.view()};
    uint64_t archiveSize = VEX_TRY(
        writeArchiveFromSlices(io, output, slices, solid.image.manifest.view(), options.overwrite, states));
    return solidResult(outputPath, archiveSize, solid.image.manifestCodec, solid.image.frameKind, options, sources,
                       counts);
  }
  if (spoolArchiveWins(solid.spool, chunked.size)) {
    payloadSpool.release();
    const SpoolIncumbent& best = solid.spool;
    uint64_t archiveSize = VEX_TRY(writeArchiveFromSpool(io, output, best.payload.path(), best.payloadSize,
                                                         best.manifest.view(), options.overwrite, states));
    return solidResult(outputPath, archiveSize, best.manifestCodec, best.frameKind, options, sources, counts);
  }
  // A solid candidate that did not win is dropped before the archive is written.
  solid.image = SolidIncumbent{};
  discardSpoolRecord(solid.spool);
  uint64_t archiveSize = VEX_TRY(writeArchiveFromSpool(io, output, payloadSpool.path(), payloadLength,
                                                       chunked.manifest.bytes.view(), options.overwrite, states));
  return chunkedResult(outputPath, archiveSize, chunked.manifest.codec, options, sources, counts, payload);
}

}  // namespace

Result<PackResult> runPackPipeline(const SystemIo& io, BudgetAllocator& budget, std::string_view sourcePath,
                                   std::string_view outputPath, const PackOptions& options, CommitStates& states) {
  NameArena arena(&budget);
  PackSources sources = VEX_TRY(checkAndCollectSources(arena, io, sourcePath, outputPath, options));
  // The output's directory is reached once, before any work: the archive is
  // made and published there whatever happens to the path meanwhile.
  OutputPlace output = VEX_TRY(namingOutput(OutputPlace::pin(io, outputPath), outputPath));
  PackPlanning planning = VEX_TRY(planPackRun(io, budget, sourcePath, outputPath, options, sources));
  auto result = [&]() -> Result<PackResult> {
    if (options.searchRoad) {
      return packFromSearchSpools(io, budget, sourcePath, output, options, sources, states);
    }
    StagingFile staging = VEX_TRY(createStagingFileOrReport(io, output, states));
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

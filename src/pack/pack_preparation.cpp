/*
 * Runs every check that comes before planning, in a fixed order: chunk size, metadata profile and
 * output path, then source collection, the entry limit, the output against the collected sources,
 * metadata loss and totals. Each step returns through VEX_TRY, so the first refusal ends the stage
 * and nothing collected is handed on.
 */
#include "pack/pack_preparation.h"

#include "core/progress_hooks.h"
#include "core/failure_detail.h"
#include "pack/source_collection.h"
#include "pack/source_reading.h"

namespace vex {
namespace {

// Chunks above this are refused as a memory budget overrun rather than as an invalid size.
constexpr uint64_t kMaxChunkSize = 8ull << 20;

Status examineOutputPath(const SystemIo& io, std::string_view outputPath, bool overwrite) {
  if (outputPath.empty()) return ErrorCode::FileNotFound;
  // A name ending in "/", "." or ".." can only be a directory, even when it
  // does not exist yet; the archive could never be published under it.
  std::string_view last = outputPath.substr(outputPath.rfind('/') + 1);
  if (last.empty() || last == "." || last == "..") return ErrorCode::OutputPathConflict;
  // The false argument keeps a final link from being followed, so a link at the output path is
  // seen as a link.
  auto stat = io.stat(outputPath, false);
  // A missing output is the normal case and passes; any other stat failure is returned unchanged.
  if (!stat) return stat.error() == ErrorCode::FileNotFound ? Status() : Status(stat.error());
  if (stat->kind == FileKind::Directory) return ErrorCode::OutputPathConflict;
  if (stat->kind == FileKind::Symlink) return ErrorCode::UnsafeDestination;
  if (!overwrite) return ErrorCode::OutputPathExists;
  return {};
}

}  // namespace

Status checkChunkSize(uint64_t chunkSize) {
  if (chunkSize == 0) return ErrorCode::InvalidChunkSize;
  if (chunkSize > kMaxChunkSize) return ErrorCode::MemoryBudgetExceeded;
  return {};
}

Result<std::string_view> matchMetadataProfile(std::string_view word) {
  // Returns the stored literal, not the caller's view, so the result stays valid after the input
  // string is gone.
  for (std::string_view known : {"exact", "seconds", "content"}) {
    if (word == known) return known;
  }
  return ErrorCode::InvalidMetadataProfile;
}

Status checkOutputPath(const SystemIo& io, std::string_view outputPath, bool overwrite) {
  return namingPath(examineOutputPath(io, outputPath, overwrite), outputPath);
}

Result<PackSources> checkAndCollectSources(NameArena& arena, const SystemIo& io, std::string_view sourcePath,
                                           std::string_view outputPath, const PackOptions& options) {
  VEX_TRY(checkChunkSize(options.chunkSize));
  std::string_view profile = VEX_TRY(matchMetadataProfile(options.metadataProfile));
  VEX_TRY(checkOutputPath(io, outputPath, options.overwrite));
  // The scan phase is set only after the cheap option and path checks pass.
  setProgressPhase(ProgressPhase::Scan);

  PatternSet patterns{options.includePatterns, options.excludePatterns};
  SourceEntryList entries = VEX_TRY(options.selection.baseForm
                                        ? collectSelectedSources(arena, io, options.selection, patterns)
                                        : collectSingleSource(arena, io, sourcePath, patterns));
  // Checked right after collection, before the costlier output and metadata checks; a limit of N
  // allows exactly N entries.
  if (entries.size() > options.entryLimit) return ErrorCode::EntryLimitExceeded;

  std::span<const SourceEntry> list(entries.data(), entries.size());
  VEX_TRY(checkOutputNotSource(io, outputPath, sourcePath, options.selection, list));
  MetadataLossCounts loss = VEX_TRY(inspectMetadataLoss(arena.budget(), list, options.allowMetadataLoss,
                                                        posixAttributeNameLister(), io.cpuCount()));
  SourceTotals totals = VEX_TRY(countSourceTotals(list));
  return PackSources{std::move(entries), totals, loss, profile};
}

}  // namespace vex

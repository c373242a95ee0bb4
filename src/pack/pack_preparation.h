#pragma once
#include <cstdint>
#include <string_view>

#include "core/result.h"
#include "core/system_io.h"
#include "pack/metadata_loss.h"
#include "core/name_arena.h"
#include "pack/pack_options.h"
#include "pipeline/source_entry.h"

namespace vex {

// What the checks and the collection of a pack run hand to the planning and
// payload stages.
struct PackSources {
  SourceEntryList entries;             // sorted, filtered, link-checked
  SourceTotals totals;
  MetadataLossCounts metadataLoss;
  std::string_view metadataProfile;    // "exact", "seconds" or "content"
};

// InvalidChunkSize for 0; MemoryBudgetExceeded above 8 MiB.
Status checkChunkSize(uint64_t chunkSize);

// The profile word as the result reports it; InvalidMetadataProfile for any
// other word.
Result<std::string_view> matchMetadataProfile(std::string_view word);

// The output path, examined without following a final link: missing is
// fine; a directory is an OutputPathConflict, a link an UnsafeDestination,
// anything else an OutputPathExists unless `overwrite` lets publication decide.
// An empty path is FileNotFound; one whose last component is empty, "." or
// ".." names a directory (OutputPathConflict) even when nothing is there.
// A refusal names the output path.
Status checkOutputPath(const SystemIo& io, std::string_view outputPath, bool overwrite);

// The first stage of a pack run, before anything is planned or written:
// option checks, the output path, collection (progress phase "scan"), the
// entry limit, the output against the sources, metadata loss and totals.
// Nothing on disk is touched. Strings and lists live in `arena`.
Result<PackSources> checkAndCollectSources(NameArena& arena, const SystemIo& io, std::string_view sourcePath,
                                           std::string_view outputPath, const PackOptions& options);

}  // namespace vex

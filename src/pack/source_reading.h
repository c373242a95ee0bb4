#pragma once
#include <cstdint>
#include <span>
#include <string_view>

#include "core/result.h"
#include "core/system_io.h"
#include "pack/pack_options.h"
#include "pipeline/source_entry.h"

namespace vex {

// Every entry is still the collected object (and every link still has its
// target); any difference or failure is SourceChangedDuringPack, recorded
// for the first such entry.
Status recheckSources(const SystemIo& io, std::span<const SourceEntry> entries);

// Refuses an output that is one of the collected regular files (same device
// and inode) or whose directory lies inside a source directory
// (SourceOutputConflict).
Status checkOutputNotSource(const SystemIo& io, std::string_view outputPath, std::string_view sourcePath,
                            const SourceSelection& selection, std::span<const SourceEntry> entries);

}  // namespace vex

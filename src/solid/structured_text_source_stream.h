#pragma once
// The text-source representation of a solid group: one "VTX1" container in
// which every source text the transform takes is stored as a "TXF2" frame
// and every other entry unchanged.
#include <optional>
#include <span>

#include "container/metadata_profile.h"
#include "core/budget_allocator.h"
#include "core/result.h"
#include "core/system_io.h"
#include "pipeline/source_entry.h"
#include "solid/structured_container_builder.h"

namespace vex {

// The container of the group's sorted entries, their modes and times after
// `profile`; the regular files are read here, whatever their size. nullopt
// (no error) when the representation does not apply: no entries, a
// symbolic link, no regular file of at most 8 MiB with a source ending, or
// no file transformed. Errors: those of buildStructuredContainer.
Result<std::optional<StructuredContainerBuild>> buildStructuredTextSourceStream(BudgetAllocator* budget,
                                                                                const SystemIo& io,
                                                                                std::span<const SourceEntry> entries,
                                                                                MetadataProfile profile);

}  // namespace vex

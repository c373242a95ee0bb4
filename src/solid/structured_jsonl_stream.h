#pragma once
// The structured.jsonl representation of a solid group: one "VJQ1"
// container in which every JSON-lines file the transform shrinks is stored
// as a frame and every other entry unchanged. The manifest describes the
// "VSOL2" stream the container decodes to; its length and SHA-256 are taken
// while the container is written, without building that stream.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "container/metadata_profile.h"
#include "core/budget_allocator.h"
#include "core/result.h"
#include "core/sha256.h"
#include "core/system_io.h"
#include "pipeline/source_entry.h"
#include "solid/structured_container_builder.h"

namespace vex {

// A member text above this is never transformed in memory.
inline constexpr uint64_t kJsonlLargestText = 134217728;
// Texts above this are cut into segments of about this size ("JQF4").
inline constexpr uint64_t kJsonlSegmentTarget = 67108864;
// The largest "JQF4" frame built in memory.
inline constexpr uint64_t kJqf4FrameLimit = 268435456;
// A frame is used only when it saves more than this.
inline constexpr uint64_t kJsonlLeastSaving = 16;

// The frame of one member text: a bare block, or for texts above 64 MiB a
// "JQF4" frame of segments that each end on a line end at or after 64 MiB.
// nullopt when the text is not transformable (over 128 MiB, any segment not
// transformable, a frame past 256 MiB). OutOfMemory.
Result<std::optional<BudgetBuffer>> buildJqf4Frame(BudgetAllocator* budget, std::string_view text);

// The frame a member of `size` bytes is stored as: buildJqf4Frame's, when it
// saves more than kJsonlLeastSaving bytes; nullopt to store it as it is.
Result<std::optional<BudgetBuffer>> frameJsonlMember(BudgetAllocator* budget, uint64_t size, std::string_view text);

// The "VJQ1" bytes, and the length and digest of the "VSOL2" stream they
// stand for.
using StructuredJsonlBuild = StructuredContainerBuild;

// The container of the group's sorted entries, their modes and times after
// `profile`; the regular files are read here. nullopt (no error) when the
// representation does not apply: no entries, a symbolic link, a file over
// 128 MiB, no regular file, or no file the transform shrinks. Errors:
// InvalidUtf8Path (the path recorded as the failure detail),
// SourceChangedDuringPack, the errors of opening and reading a source,
// UnsupportedSourceEntry, Overflow, OutOfMemory.
Result<std::optional<StructuredJsonlBuild>> buildStructuredJsonlStream(BudgetAllocator* budget, const SystemIo& io,
                                                                        std::span<const SourceEntry> entries,
                                                                        MetadataProfile profile);

}  // namespace vex

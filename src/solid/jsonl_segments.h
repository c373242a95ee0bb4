#pragma once
// The road from disk for JSON-lines files too large to hold in memory: the
// file is cut into segments on line ends, as buildJqf4Frame cuts a text in
// memory (each ends just past the first line feed at or after 64 MiB - 1
// bytes into it), reading only the window where each cut may fall; and its
// bytes are digested without being held.
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/budget_allocator.h"
#include "core/budget_array.h"
#include "core/result.h"
#include "core/system_io.h"
#include "decode/stream_digest.h"
#include "solid/structured_jsonl_stream.h"

namespace vex {

// The largest segment on this road: a cut must fall before it.
inline constexpr uint64_t kJsonlLargestDiskSegment = 83886080;

struct JsonlSegment {
  uint64_t start = 0;
  uint64_t length = 0;
};

// Where segments are cut: just past the first line feed at or after
// `target` - 1 bytes into a segment, which must fall within `largest` bytes.
struct JsonlSegmentLimits {
  uint64_t target = kJsonlSegmentTarget;
  uint64_t largest = kJsonlLargestDiskSegment;
};

// The segments of the `size`-byte file open as `fd`, under `limits`, as
// below; reading errors and SourceChangedDuringPack, OutOfMemory.
Result<std::optional<BudgetArray<JsonlSegment>>> planJsonlSegmentsOf(BudgetAllocator* budget, const SystemIo& io,
                                                                       int fd, uint64_t size,
                                                                       const JsonlSegmentLimits& limits);

// The segments of the `size`-byte file at `path` (opened relative to the
// current directory), in order; none for an empty file. nullopt (no plan,
// no error) when a cut finds no line feed before 80 MiB into its segment.
// Errors: those of opening (the path recorded as the failure detail) and
// reading the file, SourceChangedDuringPack when it ends early, OutOfMemory.
Result<std::optional<BudgetArray<JsonlSegment>>> planJsonlSegments(BudgetAllocator* budget, const SystemIo& io,
                                                                     std::string_view path, uint64_t size);

// Feeds the `size` bytes of the file at `path` to `digest`, 1 MiB at a time.
// Errors: as above, and Overflow of the digest's count.
Status digestFileContents(BudgetAllocator* budget, const SystemIo& io, StreamDigest& digest, std::string_view path,
                          uint64_t size);

}  // namespace vex

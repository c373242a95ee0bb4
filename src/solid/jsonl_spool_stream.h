#pragma once
// The structured.jsonl container of a solid group written into a spool file
// rather than memory, for inputs with JSON-lines files too large to hold:
// such a file is cut into segments on line ends, each segment is read once,
// digested for the "VSOL2" stream the container stands for and transformed
// into a block of the file's "JQF4" frame, which is built in a spool of its
// own and then copied into the container. Smaller files are read whole and
// framed as in memory.
#include <cstdint>
#include <optional>
#include <span>

#include "container/metadata_profile.h"
#include "core/budget_allocator.h"
#include "core/result.h"
#include "core/sha256.h"
#include "core/spool_file.h"
#include "core/system_io.h"
#include "pipeline/source_entry.h"
#include "solid/jsonl_segments.h"
#include "solid/structured_jsonl_stream.h"

namespace vex {

// No file above this is ever structured.
inline constexpr uint64_t kJsonlLargestShortcutFile = 2147483648;

struct JsonlSpoolLimits {
  uint64_t largestWholeFile = kJsonlLargestText;  // read whole and framed in memory up to this
  uint64_t largestFile = kJsonlLargestShortcutFile;
  JsonlSegmentLimits segments;
};

struct JsonlStreamSpool {
  SpoolFile file;  // "struct-jsonl-stream", open
  uint64_t length = 0;
  uint64_t entriesLength = 0;  // of the "VSOL2" stream it stands for
  uint8_t entriesDigest[kSha256Bytes] = {};
};

// The "VJQ1" container of the sorted entries, their modes and times after
// `profile`. nullopt (nothing left behind) when the representation does not
// apply: a symbolic link, a file over the largest, a large file that cannot
// be cut into at least two segments or whose segment does not transform, or
// no file stored as a frame. Errors: InvalidUtf8Path (the path recorded as
// the failure detail), SourceChangedDuringPack (a source that ends early,
// grows, or is no longer the collected file after it was read),
// PayloadSpoolChanged (a frame spool shorter than what was written to it),
// UnsupportedSourceEntry, Overflow, OutOfMemory, Cancelled, the errors of
// reading sources and of the spools.
Result<std::optional<JsonlStreamSpool>> writeStructuredJsonlSpool(BudgetAllocator* budget, const SystemIo& io,
                                                                  std::span<const SourceEntry> entries,
                                                                  MetadataProfile profile,
                                                                  const JsonlSpoolLimits& limits = {});

// Appends the first `length` bytes of the spool `fromFd` to `toFd` in
// 64 KiB positional steps. PayloadSpoolChanged when the spool is shorter.
Status copySpoolPrefix(const SystemIo& io, int fromFd, uint64_t length, int toFd);

}  // namespace vex

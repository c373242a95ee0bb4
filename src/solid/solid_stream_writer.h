#pragma once
// The writers of the three plain solid streams:
// - "VSOL1" (solid.data-v1): the contents of the regular files only, each as
//   a varint size and its bytes; names and metadata stay in the manifest;
// - "VSOL2" (solid.entries-v2): a varint count of all entries, then per entry
//   the kind, the length-prefixed path, mode and mtime after the metadata
//   profile, and a file's size and bytes or a link's target;
// - "VS3" (solid.entries-v2-compact): one directory and one regular file
//   directly inside it, the file's mtime stored as a sign-folded delta from
//   the directory's.
// Entries come in sorted member-path order; files are read through their
// file-system paths and must still be what was collected.
#include <cstdint>
#include <span>
#include <string_view>

#include "container/metadata_profile.h"
#include "core/sha256.h"
#include "core/result.h"
#include "core/system_io.h"
#include "decode/text_sink.h"
#include "pipeline/source_entry.h"
#include "core/budget_allocator.h"

namespace vex {

enum class SolidStreamKind : uint8_t { Data, Entries, Compact };

// The manifest's "solid_stream" word: "data-v1", or "entries-v2" for both
// entry forms.
std::string_view solidStreamWord(SolidStreamKind kind);

// Where a stream's bytes go as they are written (a BufferTextSink grows an
// in-memory buffer).
using SolidStreamSink = TextSink;

// What the manifest says of a written stream.
struct SolidStreamFacts {
  uint64_t rawSize = 0;
  uint8_t digest[kSha256Bytes] = {};
  uint64_t contentBytes = 0;
  uint64_t files = 0;
  uint64_t directories = 0;
};

// "VS3" applies to exactly two entries: a directory D and a regular file
// whose member path is D, "/" and a non-empty name.
bool compactStreamApplies(std::span<const SourceEntry> entries);

// Writes the stream of `kind` to `sink`, measuring and digesting it on the
// way. Errors: SourceChangedDuringPack (a file that is no longer what was
// collected, or whose length differs), the errors of opening and reading a
// source, InvalidUtf8Path (a path, name or link target; the failure detail
// recorded), UnsupportedSourceEntry, InvalidMtimeDelta ("VS3" times more than
// 2^63 ns apart), UnsupportedSolidStream ("VS3" for entries it does not
// apply to), Overflow, OutOfMemory, the sink's errors.
Result<SolidStreamFacts> writeSolidStream(const SystemIo& io, BudgetAllocator* budget, SolidStreamKind kind,
                                          std::span<const SourceEntry> entries, MetadataProfile profile,
                                          SolidStreamSink& sink);

// zigzag(d): 2d for d >= 0, -2d - 1 for d < 0.
uint64_t foldMtimeDelta(int64_t delta);

}  // namespace vex

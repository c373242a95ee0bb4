#pragma once
// Writing the structured containers of solid groups ("VJQ1", "VTX1"): a
// magic, the entry count, then per entry the kind (0 directory, 1 file as it
// is, 2 file as a frame of the representation), the member path, the mode
// and the mtime after the profile, and for files the size and the
// length-prefixed bytes or frame. The length and SHA-256 of the "VSOL2"
// stream the container stands for are taken while it is written, without
// building that stream.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "container/metadata_profile.h"
#include "core/budget_allocator.h"
#include "core/result.h"
#include "core/sha256.h"
#include "core/system_io.h"
#include "decode/stream_digest.h"
#include "pipeline/source_entry.h"

namespace vex {

struct StructuredContainerBuild {
  BudgetBuffer container;
  uint64_t entriesLength = 0;
  uint8_t entriesDigest[kSha256Bytes] = {};
};

// What a representation makes of one regular file: its frame, or nullopt to
// store the file as it is.
class FileFramer {
 public:
  virtual ~FileFramer() = default;
  virtual Result<std::optional<BudgetBuffer>> frame(const SourceEntry& entry, std::string_view content) = 0;
};

// The container of the group's sorted entries; every regular file is read
// whole and offered to `framer`. nullopt (no error) when no file was framed.
// Errors: InvalidUtf8Path (the path recorded as the failure detail),
// SourceChangedDuringPack, the errors of opening and reading a source,
// UnsupportedSourceEntry (neither directory nor regular file), the framer's,
// Overflow, OutOfMemory.
Result<std::optional<StructuredContainerBuild>> buildStructuredContainer(BudgetAllocator* budget, const SystemIo& io,
                                                                         std::span<const SourceEntry> entries,
                                                                         MetadataProfile profile,
                                                                         std::string_view magic, FileFramer& framer);

// A collected regular file read whole: the errors of opening it again
// (openCollectedFile), read errors, SourceChangedDuringPack when its length
// is no longer the collected size.
Result<BudgetBuffer> readCollectedContent(BudgetAllocator* budget, const SystemIo& io, const SourceEntry& entry);

// An entry's kind byte, member path (InvalidUtf8Path), mode and mtime after
// the profile.
Status writeStructuredEntryHead(BudgetBuffer& out, uint8_t kind, const SourceEntry& entry, MetadataProfile profile);

// The parts every structured builder shares: the entry count after the
// magic, with "VSOL2" and the count fed to the digest; a directory entry
// written and digested; a file's "VSOL2" header, size and bytes digested;
// the digest's length and SHA-256 taken into the build. Overflow,
// InvalidUtf8Path, OutOfMemory.
Status startStructuredContainer(BudgetBuffer& out, StreamDigest& digest, uint64_t count);
Status addStructuredDirectory(BudgetBuffer& out, StreamDigest& digest, const SourceEntry& entry,
                              MetadataProfile profile);
Status digestStructuredFile(StreamDigest& digest, const SourceEntry& entry, MetadataProfile profile,
                            std::string_view content);
void finishStructuredBuild(StructuredContainerBuild& build, StreamDigest& digest);

}  // namespace vex

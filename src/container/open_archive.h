#pragma once
#include <cstdint>
#include <string_view>

#include "core/budget_allocator.h"
#include "core/result.h"
#include "core/system_io.h"

namespace vex {

// What opening an archive gives every reading command.
struct OpenedArchive {
  BudgetBuffer manifest;       // the manifest bytes exactly as stored
  uint64_t manifestStart = 0;  // also the end of the payload region (at least 8)
  uint64_t fileSize = 0;
  bool legacyTrailer = false;  // no digest: integrity "unverified-legacy-footer"
};

// The integrity word the reading commands print for an opened archive.
std::string_view manifestIntegrityName(const OpenedArchive& archive);

// Opens the archive file at `path` for reading without ever waiting (a FIFO
// or a device cannot stall the command) and refuses what is not a regular
// file: IsDir for a directory, Unseekable for a FIFO, socket or device.
Result<int> openArchiveFile(const SystemIo& io, std::string_view path);

// Opens the archive at `path` (relative to the current directory), finds the
// trailer, reads the manifest and checks its digest; the file is closed again
// before returning. Resets MemberNameBytes. Errors: those of opening, stat and
// reading unchanged, TruncatedArchive, BadMagic, BadFooter, BadManifestLength,
// ManifestTooLarge, ManifestDigestMismatch, OutOfMemory.
Result<OpenedArchive> openArchive(BudgetAllocator* budget, const SystemIo& io, std::string_view path);

}  // namespace vex

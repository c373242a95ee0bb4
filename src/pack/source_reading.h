#pragma once
#include <cstdint>
#include <span>
#include <string_view>

#include "core/result.h"
#include "core/system_io.h"
#include "pack/pack_options.h"
#include "pipeline/source_entry.h"

namespace vex {

// Opens a collected regular file for reading (a final link is followed; the
// identity check that follows refuses anything else). Never blocks on a FIFO
// or device put in its place. A failure records the path as the failure
// detail and is returned unchanged.
Result<int> openSourceFile(const SystemIo& io, int dirFd, std::string_view path);

// The snapshot of an open handle, as collection takes it.
Result<SourceStat> statSourceFile(const SystemIo& io, int fd);

// SourceChangedDuringPack unless the snapshot is the collected object: same
// kind, inode, modification and status-change times, permission bits and,
// for a regular file, size. UnsupportedSourceEntry for an unknown kind code.
Status compareSourceIdentity(const SourceEntry& entry, const SourceStat& snapshot);

// Reads `length` bytes at `offset` into `buffer`, in pieces of at most
// `pieceSize` bytes. A file that ends early has changed:
// SourceChangedDuringPack. Read failures are returned unchanged.
Status readSourceRange(const SystemIo& io, int fd, void* buffer, uint64_t length, uint64_t offset, uint64_t pieceSize);

// Every entry is still the collected object (and every link still has its
// target); any difference or failure is SourceChangedDuringPack.
Status recheckSources(const SystemIo& io, std::span<const SourceEntry> entries);

// Refuses an output that is one of the collected regular files (same device
// and inode) or whose directory lies inside a source directory
// (SourceOutputConflict).
Status checkOutputNotSource(const SystemIo& io, std::string_view outputPath, std::string_view sourcePath,
                            const SourceSelection& selection, std::span<const SourceEntry> entries);

}  // namespace vex

#pragma once
#include <cstdint>
#include <span>
#include <string_view>

#include "core/commit_states.h"
#include "core/output_staging.h"
#include "core/result.h"
#include "core/system_io.h"

namespace vex {

// A new archive is never visible under its final name while it is written:
// the whole container goes into a staging file beside the destination, in
// the directory its OutputPlace holds, which is flushed and then moved into
// place there, only while the destination's path still leads to that
// directory. Every failure deletes the staging file. The commit states
// follow publication: "not_committed" once the staging file exists,
// "committed" with cleanup "complete" and a durability word once it is in
// place, cleanup "complete" or "incomplete" after a discard. A failure to
// make, write or publish the staging file names the output as given.

// Publishes a staging file that holds the complete container and whose
// handle is still open: fsync (WriteFailed), size, close, DestinationChanged
// unless the destination's path still leads to the staging file's
// directory, then a rename without replacement (OutputPathExists when the
// destination exists), or with `replace` replaceOutput. Then the directory
// is flushed. The archive size. The caller discards the staging file when
// this fails.
Result<uint64_t> publishArchive(const SystemIo& io, StagingFile& staging, bool replace, CommitStates& states);

// Closes the staging file if it is open and deletes it while its name still
// holds it, then the directories made for it; never fails. Anything left
// under the staging name is noted for the cleanup warning.
void discardTemporaryOutput(const SystemIo& io, StagingFile& staging, CommitStates& states);

// createStagingFile; a staging file that was made but could not be deleted
// after a failure shows as not committed with its clean-up incomplete.
Result<StagingFile> createStagingFileOrReport(const SystemIo& io, OutputPlace& place, CommitStates& states);

// Writes header, the first `payloadLength` bytes of the spool file at the
// absolute `spoolPath`, the manifest and the trailer into a staging file at
// `place` and publishes it. PayloadSpoolChanged when the spool is shorter;
// ManifestTooLarge (before anything is written) for a manifest no reader
// could take.
Result<uint64_t> writeArchiveFromSpool(const SystemIo& io, OutputPlace& place, std::string_view spoolPath,
                                       uint64_t payloadLength, std::string_view manifest, bool replace,
                                       CommitStates& states);

// The same with a payload held in memory as consecutive slices.
Result<uint64_t> writeArchiveFromSlices(const SystemIo& io, OutputPlace& place,
                                        std::span<const std::string_view> slices, std::string_view manifest,
                                        bool replace, CommitStates& states);

}  // namespace vex

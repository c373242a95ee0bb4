#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/budget_allocator.h"
#include "core/publication.h"
#include "core/result.h"
#include "core/system_io.h"
#include "unpack/extraction_records.h"
#include "unpack/member_placement.h"

namespace vex {

// Restored metadata is the nine permission bits and the modification time,
// chosen by the run's metadata profile and the loaded manifest's profile
// flags. Special bits never survive: every mode is masked to 0777.

// The mode a new file is created with (before the umask).
uint32_t fileCreationMode(uint64_t recordedMode);
// The bits set on a written file, or none when modes are not restored.
std::optional<uint32_t> fileModeToRestore(uint64_t recordedMode);
// The bits set on a member directory, or none when modes are not restored.
std::optional<uint32_t> directoryModeToRestore(uint64_t recordedMode);
// The modification time to set, or none under the "content" profile. Every
// recorded time is set as it is, unsigned; one beyond the file system's range
// is kept as the latest time it holds.
std::optional<uint64_t> modificationTimeToRestore(uint64_t recordedNs);

// Creates the output file of a member: directly under its final name inside
// a private stage, else under a fresh temporary sibling name. An existing
// entry at the final name is OutputPathExists without `overwrite`; with it a
// directory is OutputPathConflict; a symbolic link is SymlinkEscape either
// way. `outputPath` and the member path must outlive the result.
Result<TempOutputFile> createTempOutputFile(const SystemIo& io, std::string_view memberPath,
                                            std::string_view outputPath, uint64_t recordedMode, bool overwrite);

// The same in a parent directory already opened (and checked) by the caller;
// the result owns the parent handle when `parent.owned` says so.
Result<TempOutputFile> createOutputFileIn(const SystemIo& io, const MemberParent& parent, std::string_view outputPath,
                                          uint64_t recordedMode, bool overwrite);

// Sets the restored mode and time on a written, still open output file.
Status restoreFileMetadata(const SystemIo& io, int fd, uint64_t recordedMode, uint64_t recordedMtimeNs);

// Closes the file and moves it to its final name: without overwrite by a
// rename that never replaces (OutputPathExists when the name appeared);
// with overwrite over a regular file only. The caller discards the file
// afterwards in every case.
Status publishOutputFile(TempOutputFile& file, const SystemIo& io);

// Creates the pending links in order, each under a temporary name when in
// place; with overwrite a link replaces a regular file or a link, never a
// directory. Counts them in `counts`.
Status createMemberSymlinks(const SystemIo& io, std::span<const PendingLink> links, bool overwrite,
                            ExtractionCounts& counts);

// Applies the modes and times of the pending directories, deepest first
// whatever the order they were made in (a directory's mode may close it), on
// every road: inside a private stage the directories of one depth on several
// threads when there are many, each holding a few handles whatever the
// depth; in place one after another and only to the directories this run
// made. What grows with the list is charged to `budget`.
Status applyDirectoryMetadata(BudgetAllocator& budget, const SystemIo& io,
                              std::span<const PendingDirectory> directories);

}  // namespace vex

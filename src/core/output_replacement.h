#pragma once
#include "core/commit_states.h"
#include "core/output_staging.h"
#include "core/result.h"
#include "core/system_io.h"

namespace vex {

// Publishes a closed staging file at its output, replacing a regular file
// that stands there and nothing else, without a moment in which the output
// is missing: a rename without replacement, else one exchange with what
// stands there, after which the regular file that came out is removed.
//
// Success: the cleanup state, "incomplete" when the replaced file could not
// be removed (its staging name is then noted for the cleanup warning).
// UnsafeDestination for a link at the output, OutputPathConflict for any
// other kind that is no regular file, also one swapped in at the last
// moment (it is put back; when it cannot be, the archive stays, "committed",
// and the entry under the staging name is named by the discard). After each
// exchange the two names are told apart by device and inode; when another
// process moved them meanwhile the error is DestinationChanged and the
// publication state says what stands at the output: "committed" with the
// new archive there, "unknown" when that cannot be told.
Result<Cleanup> replaceOutput(const SystemIo& io, const StagingFile& staging, CommitStates& states);

}  // namespace vex

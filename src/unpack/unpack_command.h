#pragma once
#include <string_view>

#include "core/result.h"
#include "core/system_io.h"
#include "read/read_options.h"
#include "unpack/unpack_report.h"

namespace vex {

// Unpacks an ordinary archive. An absent destination is built in a private
// stage beside it and published by one rename that never replaces; an
// existing directory is tested first and then written member by member, each
// through a temporary sibling. The destination is walked once without
// following links and every later step works from the handles kept, so a
// path changed meanwhile never sends a write or a change elsewhere: the run
// fails with DestinationChanged (or UnsafeDestination) instead. The commit
// states (the caller's record when options.commitStates is set) hold the
// final states on both outcomes.
Result<UnpackReport> unpackArchive(const SystemIo& io, std::string_view archivePath, std::string_view destinationPath,
                                   bool overwrite, const ReadOptions& options);

}  // namespace vex

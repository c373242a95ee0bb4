#pragma once
#include <string_view>

#include "core/result.h"
#include "core/system_io.h"

namespace vex {

enum class DestinationState : uint8_t { Absent, ExistingDirectory };

std::string_view destinationStateWord(DestinationState state);

// Classifies an unpack destination before anything is written, walking it
// component by component from "/" or "." without following any link:
// "absent" at the first missing component, "existing-directory" when every
// component is a directory. UnsafeDestination for an empty path, a ".."
// component, a symbolic link anywhere on the path, or a relative path made
// only of "." and "/" parts other than exactly "."; DestinationNotDirectory
// when a component is some other kind of entry.
Result<DestinationState> probeDestination(const SystemIo& io, std::string_view destination);

}  // namespace vex

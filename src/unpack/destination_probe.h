#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/system_fd.h"
#include "core/system_io.h"

namespace vex {

enum class DestinationState : uint8_t { Absent, ExistingDirectory };

std::string_view destinationStateWord(DestinationState state);

// The destination reached once, from "/" or the current directory, one
// component at a time without following any link. Every later step of an
// unpack works relative to the handle kept here and never resolves the path
// again, so an ancestor swapped for a link or another directory meanwhile
// cannot send a write elsewhere.
struct PinnedDestination {
  DestinationState state = DestinationState::Absent;
  // Path-only handle: the destination itself when it exists, else its
  // deepest existing ancestor.
  SystemFd deepest;
  // The components below `deepest` that do not exist yet, outermost first
  // (slices of the destination; empty for an existing directory).
  std::vector<std::string_view> missing;
};

// Walks the destination: "absent" at the first missing component,
// "existing-directory" when every component is a directory. UnsafeDestination
// for an empty path, a ".." component, a symbolic link anywhere on the path,
// or a relative path made only of "." and "/" parts other than exactly ".";
// DestinationNotDirectory when a component is some other kind of entry. A
// refusal names the destination.
Result<PinnedDestination> pinDestination(const SystemIo& io, std::string_view destination);

// The same classification, without keeping anything.
Result<DestinationState> probeDestination(const SystemIo& io, std::string_view destination);

// The path of the directory that holds the destination: its components but
// the last, without empty and "." ones ("." or "/" when none are left).
std::string destinationHolderPath(std::string_view destination);

// DestinationChanged unless `path` still leads, without links, to the very
// directory `handle` holds.
Status checkStillLeadsTo(const SystemIo& io, std::string_view path, int handle);

}  // namespace vex

#pragma once
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/system_fd.h"
#include "core/system_io.h"

namespace vex {

// A directory held by a path-only handle, taken without following a link,
// whatever its permission bits. Calls that take a name reach it through
// `procPath`, so a link swapped in under its name meanwhile is never followed.
struct PinnedDirectory {
  SystemFd handle;
  std::string procPath;
};

// Pins the directory `name` below `dirFd`: SymLinkLoop for a link, NotDir for
// anything else that is not a directory.
Result<PinnedDirectory> pinDirectory(const SystemIo& io, int dirFd, std::string_view name);

}  // namespace vex

#include "core/pinned_directory.h"

namespace vex {

Result<PinnedDirectory> pinDirectory(const SystemIo& io, int dirFd, std::string_view name) {
  OpenOptions options;
  options.directory = true;
  options.noFollow = true;
  options.pathOnly = true;
  int fd = VEX_TRY(io.openAt(dirFd, name, options));
  PinnedDirectory pinned{SystemFd(io, fd), "/proc/self/fd/" + std::to_string(fd)};
  return pinned;
}

}  // namespace vex

#include "unpack/stage_durability.h"

#include <unistd.h>

namespace vex {

bool flushStage(const SystemIo& io, int stageFd) {
  // A path-only handle cannot be flushed; "." below it is the stage itself.
  auto fd = io.openDirAt(stageFd, ".", true);
  if (!fd) return false;
  bool flushed = ::syncfs(*fd) == 0;
  io.close(*fd);
  return flushed;
}

}  // namespace vex

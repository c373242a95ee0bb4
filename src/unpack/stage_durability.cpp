#include "unpack/stage_durability.h"

#include <unistd.h>

namespace vex {

bool flushStage(const SystemIo& io, std::string_view stagePath) {
  auto fd = io.openDirAt(AT_FDCWD, stagePath, true);
  if (!fd) return false;
  bool flushed = ::syncfs(*fd) == 0;
  io.close(*fd);
  return flushed;
}

}  // namespace vex

#include "unpack/stage_durability.h"

#include <fcntl.h>

namespace vex {

bool flushStage(const SystemIo& io, int stageFd) {
  // A path-only handle cannot be flushed; "." below it is the stage itself.
  auto fd = io.openDirAt(stageFd, ".", true);
  if (!fd) return false;
  bool flushed = io.syncFileSystem(*fd).ok();
  io.close(*fd);
  return flushed;
}

void startWriteback(int fd) { (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

}  // namespace vex

#pragma once
// Reading a spool through a window of positions: the spool encoders read
// their input up to the length they found when they started, however the
// file changes meanwhile.
#include <cstddef>
#include <cstdint>

#include "core/result.h"
#include "core/system_io.h"

namespace vex {

struct FileWindow {
  const SystemIo* io = nullptr;
  int fd = -1;
  uint64_t position = 0;
  uint64_t end = 0;
};

// Reads min(`count`, end - position) bytes at the window's position, by
// repeated positional reads, and advances past them; 0 at the window's end.
// TruncatedArchive when the file ends first; read errors pass through.
Result<size_t> readExactAt(FileWindow& window, void* destination, size_t count);

}  // namespace vex

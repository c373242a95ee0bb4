/*
 * Reads from a spool only within the window's bounds, so bytes appended after the window was set
 * are never read.
 */
#include "core/file_window.h"

#include <algorithm>

namespace vex {

Result<size_t> readExactAt(FileWindow& window, void* destination, size_t count) {
  const size_t want = static_cast<size_t>(std::min<uint64_t>(count, window.end - window.position));
  const size_t got = VEX_TRY(window.io->readAt(window.fd, destination, want, window.position));
  if (got != want) return ErrorCode::TruncatedArchive;
  window.position += got;
  return got;
}

}  // namespace vex

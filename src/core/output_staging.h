#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/system_io.h"

namespace vex {

// The private file an archive is written into before it is published under
// its final name. The caller closes the handle (setting `closed`) and owns
// the file until publication or removal.
struct StagingFile {
  std::string path;
  int fd = -1;
  bool closed = false;
  std::vector<std::string> madeParents;  // directories made for it, outermost first
};

// The directory part of a path: what stands before its last "/" ("/" for a
// name at the root), or "." when it has none.
std::string_view directoryPartOf(std::string_view path);

// Creates the missing directories above `outputPath`, then a new file
// "<parent>/.<name>.vex-stage-<16 hex digits>" beside it (".vex-stage-<16 hex
// digits>" where that name would not fit), exclusively (mode 0666 before the
// umask). TemporaryPathExhausted when 16 random names all exist; nothing is
// left behind on failure, the directories it made included.
Result<StagingFile> createStagingFile(const SystemIo& io, std::string_view outputPath);

}  // namespace vex

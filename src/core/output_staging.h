#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/output_place.h"
#include "core/result.h"
#include "core/system_io.h"

namespace vex {

// The private file an archive is written into before it is published under
// its final name, in the directory its place holds. The caller closes the
// handle (setting `closed`) and owns the file until publication or removal.
struct StagingFile {
  OutputPlace* place = nullptr;  // outlives the file
  std::string name;              // in the place's directory
  std::string path;              // the place's directory path and the name, for messages
  int fd = -1;
  bool closed = false;
  uint64_t device = 0;  // what the name held when it was made: it is removed
  uint64_t inode = 0;   // only while it still holds that
};

// Makes the place's missing directories, then a new file
// ".<name>.vex-stage-<16 hex digits>" beside the output (".vex-stage-<16 hex
// digits>" where that name would not fit), exclusively (mode 0666 before
// the umask). TemporaryPathExhausted when 16 random names all exist; nothing
// is left behind on failure, the directories it made included, unless the
// file made could not be deleted again: then `leftBehind`, when given, is
// set, and its name is noted for the cleanup warning.
Result<StagingFile> createStagingFile(const SystemIo& io, OutputPlace& place, bool* leftBehind = nullptr);

// Whether the staging file's name still holds the file made under it.
bool stagingNameHoldsFile(const SystemIo& io, const StagingFile& staging);

}  // namespace vex

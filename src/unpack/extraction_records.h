#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace vex {

// The extraction root as the unpack command pinned it: a handle on the
// directory (borrowed) and the path it was reached by, which only names it in
// the records below and is never resolved again.
struct ExtractionTarget {
  int fd = -1;
  std::string_view path;
};

// A member directory made during extraction; its mode and time are applied
// after every file and link, later directories first.
struct PendingDirectory {
  std::string_view path;  // the extraction root, "/", the member path, held by the walk
  uint64_t mode = 0;      // as recorded; 0 when none was
  uint64_t mtimeNs = 0;   // as recorded; 0 when none was
};

// A symbolic-link member, created after every file and directory.
struct PendingLink {
  std::string_view memberPath;  // borrowed from whoever read the member
  std::string_view target;      // exactly as recorded
  uint64_t mtimeNs = 0;
};

// What an extraction road produced.
struct ExtractionCounts {
  uint64_t files = 0;
  uint64_t fileBytes = 0;
  uint64_t symlinks = 0;
  uint64_t chunks = 0;
};

}  // namespace vex

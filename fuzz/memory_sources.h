#pragma once
// Regular files held in MemoryFiles, collected as a pack would collect them
// from disk, for the encoders that read their sources through the platform
// interface.
#include <string>
#include <vector>

#include "memory_files.h"
#include "pipeline/source_entry.h"

namespace vex::fuzzing {

// One entry per path, in the order given (the caller sorts them); the views
// point into `paths`. Directories are the paths ending in "/", which is not
// part of their member path.
inline std::vector<SourceEntry> memorySources(const MemoryFiles& files, const std::vector<std::string>& paths) {
  std::vector<SourceEntry> entries;
  for (const std::string& path : paths) {
    SourceEntry entry;
    entry.memberPath = path;
    entry.fsPath = path;
    // What MemoryFiles reports for every file, so the identity checks pass.
    entry.mode = 0600;
    entry.modePresent = 1;
    if (!path.empty() && path.back() == '/') {
      entry.kind = SourceKind::Directory;
      entry.memberPath = entry.memberPath.substr(0, path.size() - 1);
      entry.mode = 0700;
    } else if (const std::string* contents = files.find(path)) {
      entry.size = contents->size();
    }
    entries.push_back(entry);
  }
  return entries;
}

}  // namespace vex::fuzzing

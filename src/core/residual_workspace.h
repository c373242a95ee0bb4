#pragma once
#include <string>

namespace vex {

// A private workspace that an encrypted-archive command could not remove;
// printed by the cleanup warning on every way out of the command.
struct ResidualWorkspace {
  std::string path;  // raw bytes, possibly not UTF-8
  bool present = false;
  bool cleanupIncomplete = false;
  bool cleanupAttempted = false;
  bool progressJson = false;  // the warning then is one JSON line
};

}  // namespace vex

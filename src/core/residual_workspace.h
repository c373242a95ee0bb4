#pragma once
#include <string>
#include <string_view>

namespace vex {

// Private data a command could not remove: an encrypted-archive command's
// workspace, or the directory of an external decoder's run; printed by the
// cleanup warning on every way out of the command.
struct ResidualWorkspace {
  std::string path;  // raw bytes, possibly not UTF-8
  bool present = false;
  bool cleanupIncomplete = false;
  bool cleanupAttempted = false;
  bool progressJson = false;  // the warning then is one JSON line
};

// Notes a private directory left behind where no workspace record reaches
// (deep in a decoder); the first one noted in the process is kept until a
// command takes it. Main thread only.
void noteResidualPrivateData(std::string_view path);

// Moves the noted directory into `residual`, unless that already records
// one (which then stands for both).
void takeNotedResidualPrivateData(ResidualWorkspace& residual);

}  // namespace vex

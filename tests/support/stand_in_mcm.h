#pragma once
// The stand-in for the external decoder "mcm" that the tests install beside
// a copy of the built vex: it decodes a trivial encoding, the tag "MCM1"
// followed by the stream as it is.
#include <string>
#include <string_view>

namespace vex::testing {

inline constexpr std::string_view kStandInMcmMode = "SOLID_MCM_FRAME";

// The stored payload of `stream` in the stand-in encoding.
std::string standInMcmPayload(std::string_view stream);

// The helper script: runs `before` (shell commands), then checks the
// protocol's first argument and the tag and writes the stream.
std::string standInMcmScript(std::string_view before = "");

// Puts the built vex into `directory`/bin (a hard link where the file system
// allows it, else a copy) and returns its path there; its helpers folder is
// `directory`/bin/helpers, made empty.
std::string installVexBeside(const std::string& directory);

// Writes the helper "mcm" into the helpers folder of a vex installed by
// installVexBeside.
void installMcmHelper(const std::string& vex, const std::string& script, unsigned mode = 0755);

}  // namespace vex::testing

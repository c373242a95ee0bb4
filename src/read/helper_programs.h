#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/system_io.h"
#include "decode/helper_path.h"

namespace vex {

// One helper decoder an archive needs, and whether it can be run.
struct DecoderRequirement {
  std::string_view decoder;  // borrowed from the caller, e.g. "mcm"
  std::string_view source;   // always "bundled"
  bool available = false;
};

// Availability of "mcm" is judged under this source word; any other word
// judges the decoder's own helper.
inline constexpr std::string_view kMcmPathSource = "VEX_MCM_PATH";

// True when the helper's path names a regular file (after following a final
// symbolic link) that this process may execute. Only the errors of
// resolveHelperPath leave it.
Result<bool> isHelperExecutable(const SystemIo& io, std::string_view name);

// Adds {decoder, "bundled", available} unless the list already names the
// decoder. Errors: those of isHelperExecutable for a source word other than
// VEX_MCM_PATH (the list is left as it was).
Status addDecoderRequirement(const SystemIo& io, std::vector<DecoderRequirement>& list, std::string_view decoder,
                             std::string_view source);

}  // namespace vex

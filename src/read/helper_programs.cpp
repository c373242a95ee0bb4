/*
 * Decides whether a helper decoder can be run and records each decoder an archive needs, once per
 * name.
 */
#include "read/helper_programs.h"

#include <unistd.h>

namespace vex {

Result<bool> isHelperExecutable(const SystemIo& io, std::string_view name) {
  std::string path = VEX_TRY(resolveHelperPath(io, name));
  Result<FileStat> stat = io.stat(path, true);
  // A missing path or a non-regular file reads as unavailable, not as an error.
  if (!stat || stat->kind != FileKind::Regular) return false;
  // The path holds no NUL byte: stat refuses such paths.
  return ::access(path.c_str(), X_OK) == 0;
}

Status addDecoderRequirement(const SystemIo& io, std::vector<DecoderRequirement>& list, std::string_view decoder,
                             std::string_view source) {
  for (const DecoderRequirement& held : list) {
    // A decoder already listed keeps its first record.
    if (held.decoder == decoder) return {};
  }
  bool available = false;
  if (source == kMcmPathSource) {
    // Under the mcm source word a failure to resolve the helper counts as unavailable; other words
    // pass the error on.
    Result<bool> mcm = isHelperExecutable(io, "mcm");
    available = mcm.ok() && *mcm;
  } else {
    available = VEX_TRY(isHelperExecutable(io, decoder));
  }
  list.push_back(DecoderRequirement{decoder, "bundled", available});
  return {};
}

}  // namespace vex

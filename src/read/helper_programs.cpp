#include "read/helper_programs.h"

#include <unistd.h>

namespace vex {

Result<std::string> resolveHelperPath(const SystemIo& io, std::string_view name) {
  if (name != "xz" && name != "brotli" && name != "zstd" && name != "mcm") return ErrorCode::UnsupportedBasicHelper;
  std::string executable = VEX_TRY(io.selfExePath());
  size_t slash = executable.rfind('/');
  // The root directory contributes no byte of its own before the separator.
  std::string path = slash == std::string::npos ? std::string(".") : executable.substr(0, slash);
  path += "/helpers/";
  path += name;
  return path;
}

Result<bool> isHelperExecutable(const SystemIo& io, std::string_view name) {
  std::string path = VEX_TRY(resolveHelperPath(io, name));
  Result<FileStat> stat = io.stat(path, true);
  if (!stat || stat->kind != FileKind::Regular) return false;
  // The path holds no NUL byte: stat refuses such paths.
  return ::access(path.c_str(), X_OK) == 0;
}

Status addDecoderRequirement(const SystemIo& io, std::vector<DecoderRequirement>& list, std::string_view decoder,
                             std::string_view source) {
  for (const DecoderRequirement& held : list) {
    if (held.decoder == decoder) return {};
  }
  bool available = false;
  if (source == kMcmPathSource) {
    Result<bool> mcm = isHelperExecutable(io, "mcm");
    available = mcm.ok() && *mcm;
  } else {
    available = VEX_TRY(isHelperExecutable(io, decoder));
  }
  list.push_back(DecoderRequirement{decoder, "bundled", available});
  return {};
}

}  // namespace vex

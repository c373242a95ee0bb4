#include "decode/helper_path.h"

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

}  // namespace vex

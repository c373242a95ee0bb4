#pragma once
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/system_io.h"

namespace vex {

// <directory of the running executable>/helpers/<name>, for the helper names
// "xz", "brotli", "zstd" and "mcm" (UnsupportedBasicHelper otherwise); the
// executable's path comes from io.selfExePath(), whose error is returned.
// No environment variable or search path changes it.
Result<std::string> resolveHelperPath(const SystemIo& io, std::string_view name);

}  // namespace vex

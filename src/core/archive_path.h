#pragma once
#include <string_view>

#include "core/result.h"

namespace vex {

inline constexpr size_t kMaxArchivePathBytes = 4096;
inline constexpr size_t kMaxArchivePathComponentBytes = 255;
inline constexpr size_t kMaxArchivePathComponents = 1024;

// The rule for every member path stored in or read from an archive: not
// empty, relative, no NUL byte, at most 4096 bytes, at most 1024 components
// of 1 to 255 bytes, none "." or "..". UnsafePath or PathTooLong (which
// records the path as the failure detail); the first bad component decides.
Status checkArchivePath(std::string_view path);

}  // namespace vex

#pragma once
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/system_io.h"
#include "pack/pack_options.h"

namespace vex {

// The canonical absolute path (at most 4096 bytes, no links) of the nearest
// existing directory on `path`; FileNotFound when not even "." exists.
Result<std::string> canonicalExistingPath(const SystemIo& io, std::string_view path);

// SourceOutputConflict when `canonicalDirectory` is the directory
// `candidate` (after canonicalisation) or lies below it. A candidate that is
// missing or is not a directory (a link to one included) is never a conflict.
Status checkNotInsideDirectory(const SystemIo& io, std::string_view canonicalDirectory, std::string_view candidate);

// Refuses a target whose directory lies inside a source directory: the
// positional source, or each selector below the base.
Status checkOutsideSources(const SystemIo& io, std::string_view targetPath, std::string_view sourcePath,
                           const SourceSelection& selection);

}  // namespace vex

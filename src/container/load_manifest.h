#pragma once
#include <string_view>

#include "container/manifest_tree.h"
#include "core/budget_allocator.h"
#include "core/result.h"

namespace vex {

// Turns stored manifest bytes into the manifest tree, whatever the encoding
// (binary, rebuilt into canonical JSON first, or JSON) and the compression
// (none, xz, zstd or brotli, tried in that order). Does not keep the bytes.
// UnreadableManifest when no form applies; Cancelled when a termination
// signal arrives while a compressed form is decoded; otherwise the first
// hard error of a decoder or the parser. `parts` says what the caller will
// read: the outcome is the same for both, only the tree differs (and the
// memory taken, so a load short of memory may fare better with Members).
Result<Manifest> loadManifest(BudgetAllocator* budget, std::string_view manifest,
                              ManifestParts parts = ManifestParts::All);

}  // namespace vex

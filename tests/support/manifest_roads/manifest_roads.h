#pragma once
// The member table of a manifest loaded whole and of the same manifest loaded
// for its members only (ManifestParts::Members, the list command's road).
// The two must end alike for every input, valid or damaged.
#include <string>
#include <string_view>

#include "container/manifest_tree.h"
#include "core/error.h"

namespace vex::testing {

// How one road ends: its error and failure detail, or both list reports.
struct MemberTableOutcome {
  ErrorCode error = ErrorCode::None;
  std::string detail;
  std::string text;
  std::string json;
};

// Loads `manifest` (stored bytes, any encoding and compression) with `parts`
// and builds its member table, as the list command does after opening.
MemberTableOutcome memberTableOutcome(std::string_view manifest, ManifestParts parts);

// Empty when both roads end alike for `manifest`; otherwise both outcomes.
std::string compareManifestRoads(std::string_view manifest);

// The same for the bytes as given, their zstd frame, and, when they are a
// binary manifest, its rebuilt JSON text; the differences found.
std::string compareManifestRoadsInEachForm(std::string_view manifest);

}  // namespace vex::testing

#pragma once

namespace vex {

inline constexpr char kProductName[] = "vex";
inline constexpr char kVersion[] = "1.29.5-basic-dev.9";
inline constexpr char kEdition[] = "basic";

// Produced by the build: "source-sha256:" and the digest of the source tree,
// and the build configuration word.
extern const char kSourceRevision[];
extern const char kBuildMode[];

}  // namespace vex

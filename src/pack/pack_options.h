#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/commit_states.h"
#include "core/objective.h"

namespace vex {

// What a pack collects from: a positional source path, or a base directory
// with normalised selectors and file-list records below it.
struct SourceSelection {
  std::string_view path;
  std::vector<std::string_view> selectors;
  bool baseForm = false;
};

// Consent to drop metadata the archive cannot carry.
struct MetadataLossConsent {
  bool acl = false;
  bool xattr = false;
  bool capability = false;
  bool specialModeBits = false;
};

// The parsed pack request. The command line guarantees: for ultrafast, level
// is 1, the chunk size a power of two from 64 KiB to 8 MiB, the profile
// "exact" and workers 1 to 8; for compact and fast, no level and workers 1.
struct PackOptions {
  std::vector<std::string_view> includePatterns;
  std::vector<std::string_view> excludePatterns;
  std::string_view policy = "maximum";
  SourceSelection selection;
  CommitStates* commitStates = nullptr;
  std::string_view metadataProfile = "exact";
  uint64_t memoryLimit = 1ull << 30;
  uint64_t spoolLimit = 64ull << 30;
  uint64_t sourceReadSize = ~0ull;
  uint64_t entryLimit = 1000000;
  uint64_t chunkSize = 4ull << 20;
  std::optional<int32_t> level;
  uint8_t workers = 1;
  bool workersAuto = true;
  bool adaptive = true;
  bool memoryAuto = false;
  bool memoryExplicit = false;
  Objective objective = Objective::Ultrafast;
  bool workerPoolRoad = true;
  bool searchRoad = false;
  bool overwrite = false;
  MetadataLossConsent allowMetadataLoss;
};

// Compact and fast ask for the solid-group search; ultrafast never runs it.
inline bool solidSearchRequested(const PackOptions& options) { return options.searchRoad; }

}  // namespace vex

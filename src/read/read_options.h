#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/commit_states.h"

namespace vex {

// The request of the ordinary list, test and unpack roads.
struct ReadOptions {
  uint64_t memoryLimit = 1ull << 30;
  uint64_t spoolLimit = 64ull << 30;
  uint64_t entryLimit = 1000000;
  std::string_view metadataProfile = "exact";
  CommitStates* commitStates = nullptr;
  std::vector<std::string_view> members;
  std::vector<std::string_view> includePatterns;
  std::vector<std::string_view> excludePatterns;
  bool selectionApplied = false;
  uint8_t workers = 1;
  bool workersAuto = false;
};

}  // namespace vex

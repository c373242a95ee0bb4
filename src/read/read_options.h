#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/commit_states.h"

namespace vex {

// The limits every reading command works within, ordinary or encrypted.
struct ReadLimits {
  uint64_t memoryLimit = 1ull << 30;
  uint64_t spoolLimit = 64ull << 30;
  uint64_t entryLimit = 1000000;
};

// The members a list or unpack command names: --member paths and the
// --include and --exclude patterns, in command-line order.
struct MemberRequest {
  std::vector<std::string_view> members;
  std::vector<std::string_view> includePatterns;
  std::vector<std::string_view> excludePatterns;

  bool namesMembers() const { return !members.empty() || !includePatterns.empty() || !excludePatterns.empty(); }
};

// The request of the ordinary list, test and unpack roads.
struct ReadOptions : ReadLimits, MemberRequest {
  std::string_view metadataProfile = "exact";
  CommitStates* commitStates = nullptr;
  bool selectionApplied = false;
  uint8_t workers = 1;
  bool workersAuto = false;
};

}  // namespace vex

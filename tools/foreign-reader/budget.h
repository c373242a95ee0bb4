#pragma once
// The run's resource budget, optionally given as "--vex-budget-v1=a:b:c:d:e:f".
#include <cstdint>
#include <optional>
#include <string_view>

namespace foreign {

struct VexBudget {
  uint64_t inputBytes = 134217728;    // all parts together, and any volume opened later
  uint64_t decodedBytes = 67108864;   // declared member sizes, and bytes actually decoded
  uint64_t thirdLimit = 67108864;     // validated and echoed only
  uint64_t items = 1000;              // archive items; also sizes the password request cap
  uint64_t pathDepth = 64;            // components of a member path
  uint64_t sixthLimit = 10000;        // validated and echoed only
};

constexpr std::string_view kBudgetPrefix = "--vex-budget-v1=";

// The text after the prefix; nothing when it is malformed or out of range.
std::optional<VexBudget> parseBudget(std::string_view values);

}  // namespace foreign

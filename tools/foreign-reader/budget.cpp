/*
 * Parses six colon-separated decimal fields into a VexBudget, checking each against its own
 * inclusive range. A wrong field count, a malformed number or a value out of range rejects the
 * whole string.
 */
#include "budget.h"

#include <array>

namespace foreign {
namespace {

struct Range {
  uint64_t low;
  uint64_t high;
};

constexpr uint64_t kInt63 = (uint64_t{1} << 63) - 1;
// Inclusive ranges in field order; the fourth allows up to 200000, the fifth 1 to 64, the sixth a
// 32-bit value.
constexpr std::array<Range, 6> kRanges = {{
    {0, kInt63}, {0, kInt63}, {0, kInt63}, {0, 200000}, {1, 64}, {0, 4294967295u},
}};

// One decimal without a leading zero (unless it is "0") that fits in 64 bits.
std::optional<uint64_t> parseNumber(std::string_view digits) {
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // Overflow is caught at each step: "18446744073709551616" is rejected.
    if (__builtin_mul_overflow(value, 10u, &value) || __builtin_add_overflow(value, uint64_t(c - '0'), &value))
      return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<VexBudget> parseBudget(std::string_view values) {
  std::array<uint64_t, 6> parsed{};
  for (size_t field = 0; field < parsed.size(); ++field) {
    const size_t colon = values.find(':');
    const bool last = field + 1 == parsed.size();
    // Only the last field may end without a colon: "1:2:3:4:5:6:7" fails because the sixth field
    // finds one.
    if (last != (colon == std::string_view::npos)) return std::nullopt;
    auto number = parseNumber(values.substr(0, colon));
    if (!number || *number < kRanges[field].low || *number > kRanges[field].high) return std::nullopt;
    parsed[field] = *number;
    if (!last) values.remove_prefix(colon + 1);
  }
  return VexBudget{parsed[0], parsed[1], parsed[2], parsed[3], parsed[4], parsed[5]};
}

}  // namespace foreign

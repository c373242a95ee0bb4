/*
 * Checks that every error code from 1 up to Count_ has a non-empty name that maps back to it, and
 * that VEX_TRY hands back the first error of a chain.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/result.h"

namespace vex {
namespace {

TEST(ErrorSet, HasEveryNameOnceAndRoundTrips) {
  std::set<std::string> names;
  for (uint16_t v = 1; v < static_cast<uint16_t>(ErrorCode::Count_); ++v) {
    auto name = errorName(static_cast<ErrorCode>(v));
    EXPECT_FALSE(name.empty());
    names.insert(std::string(name));
    EXPECT_EQ(errorFromName(name), static_cast<ErrorCode>(v));
  }
  // The set keeps each distinct name once, so a name shared by two codes leaves fewer than 326.
  EXPECT_EQ(names.size(), 326u);
  EXPECT_EQ(errorName(ErrorCode::None), "");
  EXPECT_EQ(errorName(ErrorCode::InvalidSyscallParameters), "InvalidSyscallParameters");
}

Result<int> half(int v) {
  if (v % 2) return ErrorCode::InvalidNumber;
  return v / 2;
}

Result<int> quarter(int v) {
  int h = VEX_TRY(half(v));
  return VEX_TRY(half(h));
}

TEST(ResultType, TryPropagatesTheFirstError) {
  EXPECT_EQ(*quarter(8), 2);
  // 6 halves to 3, so the second half() fails; 3 already fails at the first.
  EXPECT_EQ(quarter(6).error(), ErrorCode::InvalidNumber);
  EXPECT_EQ(quarter(3).error(), ErrorCode::InvalidNumber);
}

}  // namespace
}  // namespace vex

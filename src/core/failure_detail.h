#pragma once
#include <cstddef>
#include <string_view>

namespace vex {

// The first failing path or message of the command; the first writer wins.
struct FailureDetail {
  char text[256];
  size_t length;  // 0 means nothing recorded
  bool truncated;
};

inline constexpr size_t kFailureDetailCapacity = 256;

// Records `text` unless a detail is already recorded or `text` is empty.
// Any thread may record; the record is read once the command's threads
// have ended.
void recordFailureDetail(std::string_view text);
const FailureDetail& failureDetail();
std::string_view failureDetailText();
// Tests run many commands in one process; production never clears the record.
void clearFailureDetailForTesting();

}  // namespace vex

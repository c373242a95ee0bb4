#pragma once
#include <cstddef>
#include <string_view>

#include "core/result.h"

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

// A failure that concerns one path, a member's or one the user typed, names
// it in the failure report; the first detail recorded stays. Running out of
// memory, spool, space or system resources and cancellation concern no path
// and name nothing: the solid search steps past such shortages, and a name
// recorded then would stick to a later failure.
void recordPathFailure(ErrorCode error, std::string_view path);

// `result`, its failure recorded for `path`.
template <class T>
Result<T> namingPath(Result<T> result, std::string_view path) {
  if (!result) recordPathFailure(result.error(), path);
  return result;
}

// A failure to make or write what the command puts somewhere: the archive,
// an unpacked member or destination, or a spool the run cannot do without.
// Nothing steps past a full file system there, so it names `path` too, as
// every other failure does; running out of memory, spool budget or system
// resources and cancellation still name nothing.
void recordOutputFailure(ErrorCode error, std::string_view path);

// `result`, its failure recorded for the output at `path`.
template <class T>
Result<T> namingOutput(Result<T> result, std::string_view path) {
  if (!result) recordOutputFailure(result.error(), path);
  return result;
}

// Tests run many commands in one process; production never clears the record.
void clearFailureDetailForTesting();

}  // namespace vex

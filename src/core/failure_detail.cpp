#include "core/failure_detail.h"

#include <atomic>
#include <cstring>

namespace vex {
namespace {
FailureDetail gDetail{};
// Threads of one command may fail at once: the one that claims the record
// writes it, the others leave it alone. It is read once the command's
// threads have ended.
std::atomic<bool> gClaimed{false};
}  // namespace

void recordFailureDetail(std::string_view text) {
  if (text.empty() || gClaimed.exchange(true, std::memory_order_acq_rel)) return;
  size_t count = text.size() < kFailureDetailCapacity ? text.size() : kFailureDetailCapacity;
  std::memcpy(gDetail.text, text.data(), count);
  gDetail.length = count;
  gDetail.truncated = text.size() > kFailureDetailCapacity;
}

namespace {

// Memory, the spool budget or system resources ran short, or the run was
// cancelled: nothing to do with any path.
bool concernsNoPath(ErrorCode error) {
  return error == ErrorCode::Cancelled || (isResourceShortage(error) && error != ErrorCode::NoSpaceLeft);
}

}  // namespace

void recordPathFailure(ErrorCode error, std::string_view path) {
  if (error != ErrorCode::NoSpaceLeft && !concernsNoPath(error)) recordFailureDetail(path);
}

void recordOutputFailure(ErrorCode error, std::string_view path) {
  if (!concernsNoPath(error)) recordFailureDetail(path);
}

const FailureDetail& failureDetail() { return gDetail; }

std::string_view failureDetailText() { return std::string_view(gDetail.text, gDetail.length); }

void clearFailureDetailForTesting() {
  gDetail = FailureDetail{};
  gClaimed.store(false, std::memory_order_release);
}

}  // namespace vex

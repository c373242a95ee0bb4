#include "core/failure_detail.h"

#include <cstring>

namespace vex {
namespace {
FailureDetail gDetail{};
}

void recordFailureDetail(std::string_view text) {
  if (gDetail.length != 0 || text.empty()) return;
  size_t count = text.size() < kFailureDetailCapacity ? text.size() : kFailureDetailCapacity;
  std::memcpy(gDetail.text, text.data(), count);
  gDetail.length = count;
  gDetail.truncated = text.size() > kFailureDetailCapacity;
}

const FailureDetail& failureDetail() { return gDetail; }

std::string_view failureDetailText() { return std::string_view(gDetail.text, gDetail.length); }

void clearFailureDetailForTesting() { gDetail = FailureDetail{}; }

}  // namespace vex

/*
 * Runs one fuzz input against a structured representation: the first byte picks frame decoding,
 * the target's round trip or container rebuilding, and the remaining bytes go to that step. Each
 * run has its own 256 MiB budget, which must be fully given back before the failure detail is
 * cleared.
 */
#include "structured_target.h"

#include "core/failure_detail.h"
#include "solid_roads.h"

namespace vex::fuzzing {
namespace {

constexpr uint64_t kFrameLimit = 1048576;
constexpr uint64_t kStreamBound = 8388608;

void frame(const StructuredTarget& target, BudgetAllocator& budget, std::string_view bytes) {
  BudgetBuffer text(&budget);
  BufferTextSink sink(text);
  Result<uint64_t> length = target.decodeFrame(&budget, bytes, kFrameLimit, sink);
  // A successful decode must report exactly the text length it wrote, and no more than the limit;
  // a failed decode is not checked.
  if (length && (*length != text.size() || *length > kFrameLimit)) __builtin_trap();
}

void container(const StructuredTarget& target, BudgetAllocator& budget, std::string_view bytes) {
  Result<BudgetBuffer> stream = target.rebuildContainer(&budget, bytes, StreamBound{kStreamBound});
  if (!stream) return;
  if (stream->size() > kStreamBound || stream->view().substr(0, 5) != "VSOL2") __builtin_trap();
  (void)verifyRebuiltEntries(stream->view());
}

}  // namespace

int runStructuredTarget(const StructuredTarget& target, const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  {
    BudgetAllocator budget(uint64_t{256} << 20, 0);
    switch (data[0]) {
      case 'F': frame(target, budget, input); break;
      case 'T': target.roundTrip(budget, input); break;
      default: container(target, budget, input);
    }
    if (budget.memoryUsed() != 0) __builtin_trap();
  }
  clearFailureDetailForTesting();
  return 0;
}

}  // namespace vex::fuzzing

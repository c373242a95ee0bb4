#pragma once
// What the targets of the structured representations share: a selector
// byte, then a frame ('F', decoded within 1 MiB of text), an input for the
// encoder's round trip ('T'), or anything else, a container, rebuilt within
// 8 MiB into a "VSOL2" stream that is then verified on both reading roads.
// Every charge on the budget must be given back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/budget_allocator.h"
#include "core/result.h"
#include "decode/structured_container.h"
#include "decode/text_sink.h"

namespace vex::fuzzing {

struct StructuredTarget {
  Result<uint64_t> (*decodeFrame)(BudgetAllocator* budget, std::string_view frame, uint64_t limit, TextSink& sink);
  Result<BudgetBuffer> (*rebuildContainer)(BudgetAllocator* budget, std::string_view container, StreamBound bound);
  void (*roundTrip)(BudgetAllocator& budget, std::string_view input);
};

int runStructuredTarget(const StructuredTarget& target, const uint8_t* data, size_t size);

}  // namespace vex::fuzzing

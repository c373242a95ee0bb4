// Feeds the text-source representation to its decoder: "TXF1" and "TXF2"
// frames, whole "VTX1" containers, whose rebuilt "VSOL2" stream must then
// verify alike on both reading roads, and texts through the transform,
// whose frame must decode back to the very same text.
//
// Input: one selector byte, then
//   'F': a frame, decoded within 1 MiB of text;
//   'T': a source text for the transform (and the round trip);
//   anything else: a "VTX1" container, rebuilt within 8 MiB.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "decode/text_source_decode.h"
#include "solid/text_source_transform.h"
#include "structured_target.h"

namespace {

using namespace vex;

void roundTrip(BudgetAllocator& budget, std::string_view text) {
  Result<std::optional<BudgetBuffer>> transformed = transformTextSource(&budget, text);
  if (!transformed) __builtin_trap();  // only OutOfMemory, which a small text cannot cause
  if (!transformed->has_value()) return;
  BudgetBuffer decoded(&budget);
  BufferTextSink sink(decoded);
  Result<uint64_t> length = decodeTextSourceFrame(&budget, (*transformed)->view(), text.size(), sink);
  if (!length || *length != text.size() || decoded.view() != text) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzzing::StructuredTarget target{decodeTextSourceFrame, decodeTextSourceStream, roundTrip};
  return fuzzing::runStructuredTarget(target, data, size);
}

// Feeds bytes to the JSON-lines transform and to the decoders of its frames
// and containers. Whatever the transform accepts must decode back to the
// very same text; hostile frames and containers must fail cleanly, within
// the bound they are given.
//
// Input: one selector byte, then
//   'T': a text for the transform (and the round trip);
//   'F': a frame, decoded in memory within 1 MiB of text;
//   anything else: a "VJQ1" container, rebuilt within 1 MiB.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "decode/jqf_decode.h"
#include "decode/structured_container.h"
#include "solid/jsonl_transform.h"

namespace {

using namespace vex;

constexpr uint64_t kBound = 1048576;

void roundTrip(std::string_view text) {
  Result<std::optional<BudgetBuffer>> block = transformJsonlText(nullptr, text);
  if (!block) std::abort();  // only OutOfMemory, which the fuzzer's inputs cannot cause
  if (!block->has_value()) return;
  BudgetBuffer decoded;
  BufferTextSink sink(decoded);
  Result<uint64_t> length = decodeJqfFrame(nullptr, block->value().view(), text.size(), sink);
  if (!length || *length != text.size() || decoded.view() != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0]) {
    case 'T': roundTrip(input); break;
    case 'F': {
      BudgetBuffer text;
      BufferTextSink sink(text);
      Result<uint64_t> length = decodeJqfFrame(nullptr, input, kBound, sink);
      if (length && *length != text.size()) std::abort();
      break;
    }
    default: {
      Result<BudgetBuffer> stream = decodeStructuredJsonlStream(nullptr, input, StreamBound{kBound});
      if (stream && stream->size() > kBound) std::abort();
    }
  }
  return 0;
}

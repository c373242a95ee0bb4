#pragma once
#include <cstdint>
#include <string_view>

#include "core/result.h"
#include "core/budget_allocator.h"

namespace vex {

// The payload codecs a plain solid stream is stored with, one frame each.
enum class SolidFrameCodec : uint8_t { Zstd, Xz, Brotli };

// How the manifest names a frame: its "mode" (frame kind), "payload_codec"
// and level (the zstd level; 0 for xz, whose level is "9e"; 11, the brotli
// quality).
struct SolidFrameForm {
  std::string_view frameKind;
  std::string_view payloadCodec;
  uint8_t level = 0;
};
SolidFrameForm solidFrameForm(SolidFrameCodec codec, uint8_t zstdLevel);

// The stored payload of `stream`: one zstd frame at `zstdLevel`, one xz
// stream (preset 9 extreme, CRC64) or one brotli stream (quality 11, window
// 22), through the codec compression adapters and their reservations.
Result<BudgetBuffer> encodeSolidFrame(BudgetAllocator* budget, std::string_view stream, SolidFrameCodec codec,
                                      uint8_t zstdLevel);

// The most encodeSolidFrame holds at once for a stream of `streamLength`
// bytes (UINT64_MAX when a library cannot say).
uint64_t solidFrameMemory(SolidFrameCodec codec, uint8_t zstdLevel, uint64_t streamLength);

}  // namespace vex

/*
 * Each path instantiates update and finish with its own block function, so the buffering into
 * context.buffer, the running byteCount and the final padding are written once; fill stays below
 * 64 between calls.
 */
#pragma once
// The block-buffering steps both SHA-256 paths share; each path supplies only
// its block compression.
#include <cstring>

#include "core/sha256.h"

namespace vex::sha256_detail {

using CompressBlocks = void (*)(uint32_t state[8], const uint8_t* blocks, size_t count);

template <CompressBlocks compress>
inline void update(Sha256Context& context, std::string_view bytes) {
  const auto* input = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t length = bytes.size();
  if (length == 0) return;  // an empty view may have no storage at all
  size_t position = 0;
  // Tops up a partly filled buffer and compresses it only when the input completes it; for
  // example, fill 60 and 10 bytes take 4 here, leaving 6 to buffer with fill 6.
  if (context.fill != 0 && context.fill + length >= 64) {
    position = 64 - context.fill;
    std::memcpy(context.buffer + context.fill, input, position);
    compress(context.state, context.buffer, 1);
    context.fill = 0;
  }
  // Whole blocks are compressed straight from the input without copying.
  size_t wholeBlocks = (length - position) / 64;
  if (wholeBlocks != 0) {
    compress(context.state, input + position, wholeBlocks);
    position += wholeBlocks * 64;
  }
  std::memcpy(context.buffer + context.fill, input + position, length - position);
  context.fill = static_cast<uint8_t>(context.fill + (length - position));
  context.byteCount += length;
}

template <CompressBlocks compress>
inline void finish(Sha256Context& context, uint8_t out[kSha256Bytes]) {
  std::memset(context.buffer + context.fill, 0, 64 - context.fill);
  context.buffer[context.fill++] = 0x80;
  // The last 8 bytes hold the bit length; fill 56 becomes 57 after the 0x80 mark, leaving 7, so
  // one extra zero block carries the length, while fill 55 fits in one block.
  if (64 - context.fill < 8) {
    compress(context.state, context.buffer, 1);
    std::memset(context.buffer, 0, 64);
  }
  uint64_t bits = context.byteCount * 8;
  for (int i = 0; i < 8; ++i) context.buffer[63 - i] = static_cast<uint8_t>(bits >> (8 * i));
  compress(context.state, context.buffer, 1);
  for (int i = 0; i < 8; ++i) {
    out[4 * i] = static_cast<uint8_t>(context.state[i] >> 24);
    out[4 * i + 1] = static_cast<uint8_t>(context.state[i] >> 16);
    out[4 * i + 2] = static_cast<uint8_t>(context.state[i] >> 8);
    out[4 * i + 3] = static_cast<uint8_t>(context.state[i]);
  }
}

extern const uint32_t kRoundConstants[64];

}  // namespace vex::sha256_detail

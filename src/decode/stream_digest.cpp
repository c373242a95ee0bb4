/*
 * Keeps a SHA-256 and a byte count in step as bytes are fed; digestVarint encodes a value locally
 * and feeds those bytes.
 */
#include "decode/stream_digest.h"

#include "core/varint.h"

namespace vex {

Status StreamDigest::feed(std::string_view bytes) {
  updateSha256Stream(sha_, bytes);
  uint64_t total;
  // The hash is updated before the count is checked.
  if (__builtin_add_overflow(count_, bytes.size(), &total)) return ErrorCode::Overflow;
  count_ = total;
  return {};
}

Status digestVarint(StreamDigest& digest, uint64_t value) {
  uint8_t bytes[kMaxVarintBytes];
  const size_t length = encodeVarint(value, bytes);
  return digest.feed(std::string_view(reinterpret_cast<const char*>(bytes), length));
}

void StreamDigest::finish(uint8_t (&out)[kSha256Bytes]) { finishSha256Stream(sha_, out); }

}  // namespace vex

#include "decode/stream_digest.h"

namespace vex {

Status StreamDigest::feed(std::string_view bytes) {
  updateSha256Stream(sha_, bytes);
  uint64_t total;
  if (__builtin_add_overflow(count_, bytes.size(), &total)) return ErrorCode::Overflow;
  count_ = total;
  return {};
}

void StreamDigest::finish(uint8_t (&out)[kSha256Bytes]) { finishSha256Stream(sha_, out); }

}  // namespace vex

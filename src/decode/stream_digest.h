#pragma once
#include <cstdint>
#include <string_view>

#include "core/sha256.h"
#include "core/result.h"

namespace vex {

// The running SHA-256 of a solid stream with the count of the bytes fed, so
// that a stream is measured and digested in the same pass. Belongs to one
// caller on one thread.
class StreamDigest {
 public:
  StreamDigest() { initSha256Stream(sha_); }

  // Feeds the bytes; Overflow (the count left as it was) when the count
  // would pass 2^64 - 1.
  Status feed(std::string_view bytes);
  uint64_t count() const { return count_; }
  // The digest of everything fed; the stream is not fed again afterwards.
  void finish(uint8_t (&out)[kSha256Bytes]);

 private:
  Sha256Stream sha_;
  uint64_t count_ = 0;
};

// The value's unsigned LEB128 bytes (1 to 10), as a stream that is digested
// without being written holds them. Overflow when the count would wrap.
Status digestVarint(StreamDigest& digest, uint64_t value);

}  // namespace vex

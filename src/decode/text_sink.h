#pragma once
#include <cstdint>
#include <string_view>

#include "core/budget_allocator.h"
#include "core/result.h"
#include "core/system_io.h"
#include "decode/stream_digest.h"

namespace vex {

// Where a decoder puts the text it rebuilds, piece by piece in order.
class TextSink {
 public:
  virtual ~TextSink() = default;
  virtual Status append(std::string_view text) = 0;
};

// Appends to an in-memory buffer.
class BufferTextSink final : public TextSink {
 public:
  explicit BufferTextSink(BudgetBuffer& buffer) : buffer_(buffer) {}
  Status append(std::string_view text) override { return buffer_.append(text); }

 private:
  BudgetBuffer& buffer_;
};

// Feeds a member's content to the digest of the stream it belongs to (when
// there is one) and writes it to an output file (when `io` is given and the
// descriptor is 0 or more).
class ContentSink final : public TextSink {
 public:
  explicit ContentSink(StreamDigest* digest, const SystemIo* io = nullptr, int outputFd = -1)
      : io_(io), outputFd_(outputFd), digest_(digest) {}
  Status append(std::string_view text) override {
    if (io_ != nullptr && outputFd_ >= 0) VEX_TRY(io_->writeAll(outputFd_, text));
    if (digest_ != nullptr) VEX_TRY(digest_->feed(text));
    return {};
  }

 private:
  const SystemIo* io_;
  int outputFd_;
  StreamDigest* digest_;
};

}  // namespace vex

#pragma once
// How the structured decoders produce a member's text: its length is known
// or bounded before it is produced, and it reaches the sink in large pieces.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/budget_allocator.h"
#include "core/cancel.h"
#include "core/result.h"
#include "decode/text_sink.h"

namespace vex {

// The length of a text, summed as a frame's fields are read and checked
// against the caller's limit before anything is produced.
class TextLength {
 public:
  void add(uint64_t bytes) { total_ += bytes; }
  void addLines(uint64_t lines, uint64_t bytesPerLine) {
    total_ += static_cast<unsigned __int128>(lines) * bytesPerLine;
  }
  Result<uint64_t> within(uint64_t limit) const {
    if (total_ > limit) return ErrorCode::FileSizeMismatch;
    return static_cast<uint64_t>(total_);
  }

 private:
  unsigned __int128 total_ = 0;
};

// Gathers the text and hands it on in pieces of kEmitPiece bytes. A text
// whose length is only found while it is produced is held to `limit`:
// FileSizeMismatch before the first byte past it. A small frame may stand
// for a huge text, so a signal is looked at for every kCancelPollBytes
// produced (Cancelled).
class Emitter {
 public:
  static constexpr size_t kEmitPiece = 262144;

  Emitter(BudgetAllocator* budget, TextSink& sink, uint64_t limit = UINT64_MAX)
      : budget_(budget), sink_(sink), left_(limit) {}

  Status put(std::string_view bytes) {
    if (bytes.empty()) return {};
    if (bytes.size() > left_) return ErrorCode::FileSizeMismatch;
    left_ -= bytes.size();
    emitted_ += bytes.size();
    if (bytes.size() > capacity_ - used_) {
      VEX_TRY(flush());
      if (buffer_.empty()) {
        buffer_ = VEX_TRY(BudgetBuffer::allocate(budget_, kEmitPiece));
        capacity_ = buffer_.size();
      }
      if (bytes.size() > capacity_) {
        return forEachPolledPiece(bytes, [this](std::string_view piece) { return sink_.append(piece); });
      }
    }
    std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return pacer_.advance(bytes.size());
  }
  Status flush() {
    if (used_ > 0) VEX_TRY(sink_.append(std::string_view(buffer_.data(), used_)));
    used_ = 0;
    return {};
  }
  uint64_t emitted() const { return emitted_; }

 private:
  BudgetAllocator* budget_;
  TextSink& sink_;
  BudgetBuffer buffer_;
  size_t used_ = 0;
  size_t capacity_ = 0;
  uint64_t left_;
  uint64_t emitted_ = 0;
  CancelPacer pacer_;
};

}  // namespace vex

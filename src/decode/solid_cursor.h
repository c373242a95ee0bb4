#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "core/result.h"
#include "core/system_io.h"
#include "decode/stream_digest.h"
#include "decode/text_sink.h"
#include "core/budget_allocator.h"

namespace vex {

// Contents are read, stepped over and digested in pieces of this size.
inline constexpr size_t kSolidReadPiece = 65536;

// A reading position over the region [position, end) of a file the caller
// keeps open, for walking a decoded solid stream in place. Reads are
// positional, so the handle's own offset is never used. Small fields are
// served from a window of one piece, so a walk over many small entries costs
// one read per piece, not one per field.
//
// Errors of every read: TruncatedSolidEntry when the bytes asked for pass the
// region's end (nothing is read then); TruncatedArchive when the file ends
// before them; read errors unchanged.
class SolidCursor {
 public:
  SolidCursor() = default;
  // The window is charged to `budget`; the file's size is taken now, so that
  // stepping over bytes without reading them still notices a file that ends
  // inside the region.
  static Result<SolidCursor> open(BudgetAllocator* budget, const SystemIo& io, int fd, uint64_t start, uint64_t end);

  uint64_t position() const { return position_; }
  uint64_t end() const { return end_; }
  uint64_t remaining() const { return end_ - position_; }
  bool atEnd() const { return position_ == end_; }
  // Back to a position read before (scans restore where they started).
  void rewind(uint64_t position) { position_ = position; }
  // Moves the region's end, at most to the file's size, and gives the
  // previous end back: a record read inside a region of its own cannot read
  // past itself whatever its fields say.
  uint64_t narrowEnd(uint64_t end) { return std::exchange(end_, end); }

  Status readExact(void* out, size_t count);
  Result<uint8_t> readByte();
  // An unsigned LEB128 value read byte by byte: OversizedVarint when the
  // tenth byte still has its continuation bit.
  Result<uint64_t> readVarint();
  // Steps over `count` bytes.
  Status skip(uint64_t count);
  // Feeds the next `count` bytes to `digest` (its Overflow included).
  Status digest(uint64_t count, StreamDigest& digest);
  // Hands the next `count` bytes to `sink` in pieces (its errors included).
  Status pass(uint64_t count, TextSink& sink);
  // Whether the next three bytes are "VS3", without moving; false when fewer
  // than three bytes are left.
  Result<bool> peekCompactMagic();

 private:
  // Makes the window hold [position, position + count), count at most one piece.
  Status fill(size_t count);
  Status checkRoom(uint64_t count) const;

  const SystemIo* io_ = nullptr;
  int fd_ = -1;
  uint64_t position_ = 0;
  uint64_t end_ = 0;
  uint64_t fileSize_ = 0;
  BudgetBuffer window_;
  uint64_t windowStart_ = 0;
  size_t windowLength_ = 0;
};

}  // namespace vex

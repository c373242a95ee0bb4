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

// The fields of a solid stream whose bytes can run out, for the error that
// names the shortage.
enum class SolidField : uint8_t {
  Entry,       // the next entry, or any field not named below
  Varint,
  EntryPath,   // a "VSOL2" path
  CompactPath, // a "VS3" directory path or file name
  LinkTarget,
  Content,     // a file's bytes
};

// A reading position over the region [position, end) of a decoded solid
// stream, for walking it in place: in a file the caller keeps open, or in a
// buffer the caller keeps alive, read alike by every walker. File reads are
// positional, so the handle's own offset is never used. Small fields are
// served from a window of one piece, so a walk over many small entries costs
// one read per piece, not one per field.
//
// Errors of every read: the shortage of the field when the bytes asked for
// pass the region's end (nothing is read then); TruncatedArchive when the
// file ends before them; read errors unchanged.
class SolidCursor {
 public:
  SolidCursor() = default;
  // The window is charged to `budget`; the file's size is taken now, so that
  // stepping over bytes without reading them still notices a file that ends
  // inside the region.
  static Result<SolidCursor> open(BudgetAllocator* budget, const SystemIo& io, int fd, uint64_t start, uint64_t end);
  // The whole of `bytes`.
  static SolidCursor overBytes(std::string_view bytes);

  // The error of a field that passes the region's end: TruncatedSolidEntry in
  // a file; in a buffer TruncatedVarint, TruncatedSolidPath,
  // TruncatedBinaryManifest (a "VS3" path or name, a link target),
  // TruncatedSolidFileData (a file's bytes) or TruncatedSolidEntry.
  ErrorCode shortage(SolidField field) const;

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
  // Hands the next `count` bytes to `sink` in pieces (its errors included),
  // looking at the signal record before each (Cancelled).
  Status pass(uint64_t count, TextSink& sink);
  // Whether the next three bytes are "VS3", without moving; false when fewer
  // than three bytes are left.
  Result<bool> peekCompactMagic();
  // The next min(count, one piece) bytes, in place, and moves past them.
  Result<std::string_view> nextPiece(uint64_t count);

 private:
  // Makes the window hold [position, position + count), count at most one piece.
  Status fill(size_t count);
  Status checkRoom(uint64_t count) const;

  bool inMemory() const { return io_ == nullptr; }

  const SystemIo* io_ = nullptr;  // none over a buffer
  int fd_ = -1;
  uint64_t position_ = 0;
  uint64_t end_ = 0;
  uint64_t fileSize_ = 0;
  BudgetBuffer window_;
  // The bytes of [windowStart_, windowStart_ + windowLength_): the window
  // over a file, the whole buffer over a buffer.
  const char* base_ = nullptr;
  uint64_t windowStart_ = 0;
  size_t windowLength_ = 0;
};

}  // namespace vex

/*
 * Reads fields and contents over a bounded region, either of an open file through a one-piece
 * window buffer or of a caller's buffer in place. Every read first checks its count against the
 * region's end, so a failure reads nothing. It then makes the window cover the bytes and copies or
 * hands them out from `base_`. Over a buffer the window is the whole buffer, so no I/O happens.
 */
#include "decode/solid_cursor.h"

#include <algorithm>
#include <cstring>

#include "core/cancel.h"
#include "core/varint.h"

namespace vex {

Result<SolidCursor> SolidCursor::open(BudgetAllocator* budget, const SystemIo& io, int fd, uint64_t start,
                                      uint64_t end) {
  SolidCursor cursor;
  cursor.io_ = &io;
  cursor.fd_ = fd;
  cursor.position_ = start;
  // An end before the start gives an empty region: start 100 and end 50 give [100, 100), so
  // remaining() cannot wrap.
  cursor.end_ = std::max(start, end);
  cursor.fileSize_ = VEX_TRY(io.fstat(fd)).size;
  cursor.window_ = VEX_TRY(BudgetBuffer::allocate(budget, kSolidReadPiece));
  // `windowLength_` stays 0, so the first fill always reads.
  cursor.base_ = cursor.window_.data();
  return cursor;
}

// `io_` stays null and the window spans the whole buffer from offset 0. Any range that passed
// checkRoom is already covered, so fill returns at once.
SolidCursor SolidCursor::overBytes(std::string_view bytes) {
  SolidCursor cursor;
  cursor.end_ = bytes.size();
  cursor.fileSize_ = bytes.size();
  cursor.base_ = bytes.data();
  cursor.windowLength_ = bytes.size();
  return cursor;
}

ErrorCode SolidCursor::shortage(SolidField field) const {
  // Over a file every shortage is TruncatedSolidEntry; only a buffer names the field that ran out.
  if (!inMemory()) return ErrorCode::TruncatedSolidEntry;
  switch (field) {
    case SolidField::Varint: return ErrorCode::TruncatedVarint;
    case SolidField::EntryPath: return ErrorCode::TruncatedSolidPath;
    case SolidField::CompactPath:
    case SolidField::LinkTarget: return ErrorCode::TruncatedBinaryManifest;
    case SolidField::Content: return ErrorCode::TruncatedSolidFileData;
    case SolidField::Entry: break;
  }
  return ErrorCode::TruncatedSolidEntry;
}

Status SolidCursor::checkRoom(uint64_t count) const {
  // Measured against the region's end, not the file's size, and before any byte moves.
  if (count > remaining()) return ErrorCode::TruncatedSolidEntry;
  return {};
}

Status SolidCursor::fill(size_t count) {
  // A buffer is one window over the whole region.
  if (position_ >= windowStart_ && position_ - windowStart_ + count <= windowLength_) return {};
  // A whole piece is read, not just `count`, so later small fields hit the window. For example, at
  // position 10 with the end at 100000, 65536 bytes are read.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(kSolidReadPiece, end_ - position_));
  windowStart_ = position_;
  windowLength_ = VEX_TRY(io_->readAt(fd_, window_.data(), want, position_));
  // A short read means the file ended inside the region.
  if (windowLength_ < count) return ErrorCode::TruncatedArchive;
  return {};
}

Status SolidCursor::readExact(void* out, size_t count) {
  VEX_TRY(checkRoom(count));
  auto* bytes = static_cast<char*>(out);
  while (count > 0) {
    // fill can hold at most one piece, so a large copy goes piece by piece after the single room
    // check above.
    const size_t take = std::min(count, kSolidReadPiece);
    VEX_TRY(fill(take));
    std::memcpy(bytes, base_ + (position_ - windowStart_), take);
    position_ += take;
    bytes += take;
    count -= take;
  }
  return {};
}

Result<uint8_t> SolidCursor::readByte() {
  VEX_TRY(checkRoom(1));
  VEX_TRY(fill(1));
  return static_cast<uint8_t>(base_[position_++ - windowStart_]);
}

Result<uint64_t> SolidCursor::readVarint() {
  uint64_t value = 0;
  for (unsigned index = 0; index < kMaxVarintBytes; ++index) {
    // Checked before each byte, so a varint cut off by the region's end gives TruncatedVarint in a
    // buffer rather than readByte's TruncatedSolidEntry.
    if (atEnd()) return shortage(SolidField::Varint);
    const uint8_t byte = VEX_TRY(readByte());
    // The tenth byte can only add bit 63, so only its lowest bit is taken.
    if (index == kMaxVarintBytes - 1) {
      if (byte & 0x80) return ErrorCode::OversizedVarint;
      return value | (static_cast<uint64_t>(byte & 1) << 63);
    }
    // Seven bits per byte, lowest group first: bytes 0xAC 0x02 give 0x2C | (2 << 7) = 300.
    value |= static_cast<uint64_t>(byte & 0x7F) << (7 * index);
    if ((byte & 0x80) == 0) break;
  }
  return value;
}

Status SolidCursor::skip(uint64_t count) {
  VEX_TRY(checkRoom(count));
  // Nothing is read here, so the file's size taken at open is what catches a file that ends inside
  // the region.
  if (position_ + count > fileSize_) return ErrorCode::TruncatedArchive;
  position_ += count;
  return {};
}

Status SolidCursor::digest(uint64_t count, StreamDigest& digest) {
  // The digest is fed through pass, so it gets the same piece-by-piece reads and cancellation
  // checks.
  ContentSink sink(&digest);
  return pass(count, sink);
}

Status SolidCursor::pass(uint64_t count, TextSink& sink) {
  VEX_TRY(checkRoom(count));
  while (count > 0) {
    // A signal is noticed once per piece, up to 64 KiB of work between checks.
    VEX_TRY(pollCancellation());
    const size_t take = static_cast<size_t>(std::min<uint64_t>(count, kSolidReadPiece));
    VEX_TRY(fill(take));
    VEX_TRY(sink.append(std::string_view(base_ + (position_ - windowStart_), take)));
    position_ += take;
    count -= take;
  }
  return {};
}

Result<std::string_view> SolidCursor::nextPiece(uint64_t count) {
  // Only the clamped count is checked. Callers loop until their total is consumed.
  const size_t take = static_cast<size_t>(std::min<uint64_t>(count, kSolidReadPiece));
  VEX_TRY(checkRoom(take));
  VEX_TRY(fill(take));
  const std::string_view piece(base_ + (position_ - windowStart_), take);
  position_ += take;
  return piece;
}

Result<bool> SolidCursor::peekCompactMagic() {
  // Too few bytes is a plain false, not an error, and the position never moves.
  if (remaining() < 3) return false;
  VEX_TRY(fill(3));
  return std::memcmp(base_ + (position_ - windowStart_), "VS3", 3) == 0;
}

}  // namespace vex

/*
 * Applies the two stream formats that build a chunk from an earlier one. A patch overwrites byte
 * ranges of a same-size basis in place. A delta fills a new buffer, allocated once at the cap,
 * from insert, copy and run operations. Both check the magic first, read lengths with readVarint,
 * and bound each length by the stream left and the output room before copying, so an oversized
 * count is refused before memory is written.
 */
#include "decode/chunk_streams.h"

#include <cstring>

#include "core/varint.h"

namespace vex {
namespace {

constexpr std::string_view kPatchMagic = "FPAT1";
constexpr std::string_view kDeltaMagic = "FDLT1";
constexpr size_t kMagicLength = 5;

enum DeltaOpcode : uint8_t { kInsert = 0x00, kCopy = 0x01, kRun = 0x02, kEnd = 0xFF };

// The delta's output: room for exactly the cap, filled front to back.
struct CappedOutput {
  BudgetBuffer bytes;
  size_t length = 0;

  // bytes.size() is the cap, so the room is the cap less what is filled: with a cap of 100 and 90
  // filled, a count of 11 is refused.
  Status makeRoom(uint64_t count) const {
    if (count > bytes.size() - length) return ErrorCode::ChunkSizeMismatch;
    return {};
  }
};

}  // namespace

Result<BudgetBuffer> applyPatchStream(BudgetBuffer basis, std::string_view stream, uint64_t cap) {
  if (stream.size() < kMagicLength || stream.substr(0, kMagicLength) != kPatchMagic) {
    return ErrorCode::UnsupportedPatchStream;
  }
  size_t position = kMagicLength;
  const uint64_t targetSize = VEX_TRY(readVarint(stream, position));
  const uint64_t recordCount = VEX_TRY(readVarint(stream, position));
  if (targetSize != basis.size()) return ErrorCode::PatchTargetSizeMismatch;
  if (targetSize > cap) return ErrorCode::ChunkSizeMismatch;

  // Each record starts gap bytes after the previous one ends, so records only move forward: with
  // target 10, records (2,3) then (0,1) overwrite [2,5) then [5,6).
  uint64_t end = 0;
  for (uint64_t record = 0; record < recordCount; ++record) {
    const uint64_t gap = VEX_TRY(readVarint(stream, position));
    const uint64_t length = VEX_TRY(readVarint(stream, position));
    uint64_t start;
    uint64_t stop;
    if (__builtin_add_overflow(end, gap, &start) || start > targetSize ||
        __builtin_add_overflow(start, length, &stop) || stop > targetSize) {
      return ErrorCode::PatchOutOfRange;
    }
    // A record's replacement bytes follow its two varints in the stream.
    if (length > stream.size() - position) return ErrorCode::TruncatedPatchPayload;
    if (length != 0) std::memcpy(basis.data() + start, stream.data() + position, length);
    position += length;
    end = stop;
  }
  // Bytes left after the declared number of records are refused.
  if (position != stream.size()) return ErrorCode::TrailingPatchBytes;
  return basis;
}

Result<BudgetBuffer> applyDeltaStream(BudgetAllocator* budget, std::string_view basis, std::string_view stream,
                                      uint64_t cap) {
  if (stream.size() < kMagicLength || stream.substr(0, kMagicLength) != kDeltaMagic) {
    return ErrorCode::UnsupportedDeltaStream;
  }
  // Where size_t is narrower than 64 bits, a larger cap could not be allocated.
  if (cap > SIZE_MAX) return ErrorCode::OutOfMemory;
  // A well-formed delta fills exactly the cap, so that is the one allocation.
  CappedOutput out{VEX_TRY(BudgetBuffer::allocate(budget, cap))};
  size_t position = kMagicLength;
  while (position < stream.size()) {
    const uint8_t opcode = static_cast<uint8_t>(stream[position++]);
    switch (opcode) {
      case kInsert: {
        const uint64_t count = VEX_TRY(readVarint(stream, position));
        // The count is checked against the stream left before the output room.
        if (count > stream.size() - position) return ErrorCode::TruncatedDeltaInsert;
        VEX_TRY(out.makeRoom(count));
        if (count != 0) std::memcpy(out.bytes.data() + out.length, stream.data() + position, count);
        out.length += count;
        position += count;
        break;
      }
      case kCopy: {
        const uint64_t source = VEX_TRY(readVarint(stream, position));
        const uint64_t count = VEX_TRY(readVarint(stream, position));
        // Testing source first keeps basis.size() - source from wrapping below zero.
        if (source > basis.size() || count > basis.size() - source) return ErrorCode::DeltaCopyOutOfRange;
        VEX_TRY(out.makeRoom(count));
        if (count != 0) std::memcpy(out.bytes.data() + out.length, basis.data() + source, count);
        out.length += count;
        break;
      }
      case kRun: {
        // A run needs its fill byte before its varint count.
        if (position == stream.size()) return ErrorCode::TruncatedDeltaRun;
        const char value = stream[position++];
        const uint64_t count = VEX_TRY(readVarint(stream, position));
        VEX_TRY(out.makeRoom(count));
        if (count != 0) std::memset(out.bytes.data() + out.length, value, count);
        out.length += count;
        break;
      }
      case kEnd: {
        if (position != stream.size()) return ErrorCode::TrailingDeltaBytes;
        // Shrinks the buffer to what was written; decodeOne refuses a length other than the raw
        // size.
        VEX_TRY(out.bytes.resize(out.length));
        return std::move(out.bytes);
      }
      default:
        return ErrorCode::UnknownDeltaOpcode;
    }
  }
  // The stream ran out without an end opcode.
  return ErrorCode::UnterminatedDeltaStream;
}

}  // namespace vex

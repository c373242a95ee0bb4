/*
 * Appends varints and length-prefixed strings to an open spool, advancing the caller's offset only
 * once a write has fully succeeded, and keeps the smaller of two spool-backed candidates. The
 * loser always passes through discardSpoolRecord, so its payload and manifest are given up before
 * the winner's record is moved into the incumbent.
 */
#include "solid/spool_incumbent.h"

#include <utility>

#include "core/varint.h"

namespace vex {
namespace {

// On a wrap __builtin_add_overflow still stores the wrapped sum in offset, which is why
// writeLengthPrefixedToSpool advances a copy and commits it only after the write.
Status advance(uint64_t& offset, uint64_t count) {
  if (__builtin_add_overflow(offset, count, &offset)) return ErrorCode::Overflow;
  return {};
}

}  // namespace

Status writeVarintToSpool(const SystemIo& io, int fd, uint64_t value, uint64_t& offset) {
  uint8_t encoded[kMaxVarintBytes];
  const size_t length = encodeVarint(value, encoded);
  uint64_t end;
  if (__builtin_add_overflow(offset, length, &end)) return ErrorCode::Overflow;
  VEX_TRY(io.writeAll(fd, std::string_view(reinterpret_cast<const char*>(encoded), length)));
  offset = end;
  return {};
}

Status writeLengthPrefixedToSpool(const SystemIo& io, int fd, std::string_view bytes, uint64_t& offset) {
  VEX_TRY(writeVarintToSpool(io, fd, bytes.size(), offset));
  uint64_t end = offset;
  VEX_TRY(advance(end, bytes.size()));
  VEX_TRY(io.writeAll(fd, bytes));
  offset = end;
  return {};
}

void deleteSpoolPath(SolidStreamSpool& stream) {
  stream.file.release();
  stream.length = 0;
}

void keepSmallerSpool(SpoolIncumbent& incumbent, SpoolIncumbent&& candidate) {
  // A tie keeps the incumbent: a candidate of 900 bytes against an incumbent of 900 is discarded.
  if (incumbent.present && candidate.archiveSize >= incumbent.archiveSize) {
    discardSpoolRecord(candidate);
    return;
  }
  discardSpoolRecord(incumbent);
  incumbent = std::move(candidate);
  incumbent.present = true;
}

void discardSpoolRecord(SpoolIncumbent& incumbent) {
  incumbent.payload.release();
  incumbent.manifest.reset();
  incumbent = SpoolIncumbent{};
}

}  // namespace vex

/*
 * Locates and reads a descriptor's stored bytes. storedRangeOf turns the optional "offset" and
 * "stored_size" into a range inside [8, payloadEnd). readStoredPayload then fills a budget buffer
 * of that length with one positional read.
 */
#include "decode/stored_payload.h"

#include "container/manifest_tree.h"

namespace vex {

std::optional<uint64_t> descriptorUnsigned(const JsonValue& descriptor, std::string_view key) {
  const JsonValue* value = descriptor.find(key);
  if (value == nullptr) return std::nullopt;
  return readManifestUnsigned(*value);
}

Result<StoredRange> storedRangeOf(const JsonValue& descriptor, uint64_t payloadEnd) {
  std::optional<uint64_t> offset = descriptorUnsigned(descriptor, "offset");
  std::optional<uint64_t> storedSize = descriptorUnsigned(descriptor, "stored_size");
  if (!offset) {
    if (storedSize.value_or(0) != 0) return ErrorCode::MissingPayloadOffset;
    return StoredRange{};
  }
  // Example: with payloadEnd 100 and offset 40, the room is 60. A "stored_size" of 70 fails, and
  // an absent one gives length 60. An offset equal to payloadEnd gives an empty range.
  if (*offset < kPayloadStart || *offset > payloadEnd) return ErrorCode::PayloadOutOfRange;
  const uint64_t room = payloadEnd - *offset;
  if (storedSize && *storedSize > room) return ErrorCode::PayloadOutOfRange;
  return StoredRange{*offset, storedSize.value_or(room)};
}

Result<BudgetBuffer> readStoredPayload(BudgetAllocator* budget, const SystemIo& io, int fd,
                                       const JsonValue& descriptor, uint64_t payloadEnd) {
  StoredRange range = VEX_TRY(storedRangeOf(descriptor, payloadEnd));
  // Where size_t is narrower than 64 bits, a longer range cannot be allocated.
  if (range.length > SIZE_MAX) return ErrorCode::OutOfMemory;
  BudgetBuffer bytes = VEX_TRY(BudgetBuffer::allocate(budget, range.length));
  // An empty range returns the empty buffer without a read.
  if (range.length == 0) return bytes;
  size_t read = VEX_TRY(io.readAt(fd, bytes.data(), bytes.size(), range.offset));
  if (read != bytes.size()) return ErrorCode::TruncatedArchive;
  return bytes;
}

}  // namespace vex

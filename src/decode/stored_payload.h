#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/budget_allocator.h"
#include "core/json_value.h"
#include "core/result.h"
#include "core/system_io.h"

namespace vex {

// The first payload byte of every archive, just behind the container header.
inline constexpr uint64_t kPayloadStart = 8;

// An optional unsigned member of a payload descriptor: a non-negative
// integer, or an integer literal kept as text that fits 64 bits. Anything
// else (negative, fractional, a string, null) counts as absent.
std::optional<uint64_t> descriptorUnsigned(const JsonValue& descriptor, std::string_view key);

// Where a payload's stored bytes lie in the archive file.
struct StoredRange {
  uint64_t offset = kPayloadStart;
  uint64_t length = 0;
};

// The stored range of a chunk or solid descriptor ("offset", "stored_size")
// inside the payload region [8, payloadEnd). Without "offset" the range is
// empty, unless a non-zero "stored_size" asks for bytes (MissingPayloadOffset).
// An offset outside the region or a length past its end: PayloadOutOfRange.
// Without "stored_size" the bytes run to the end of the region.
Result<StoredRange> storedRangeOf(const JsonValue& descriptor, uint64_t payloadEnd);

// Reads a payload's stored bytes whole through `fd` (which the caller keeps
// open) with positional reads: the errors of storedRangeOf, OutOfMemory, read
// errors unchanged, TruncatedArchive when the file ends first. Nothing is
// left allocated on failure.
Result<BudgetBuffer> readStoredPayload(BudgetAllocator* budget, const SystemIo& io, int fd,
                                       const JsonValue& descriptor, uint64_t payloadEnd);

}  // namespace vex

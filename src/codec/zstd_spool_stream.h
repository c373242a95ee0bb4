#pragma once
// The zstd candidate of a stream that lies in a spool file: one frame with
// a content checksum, compressed by streaming through two buffers of the
// library's recommended sizes while one library worker thread compresses
// beside the reads. Its memory is lent through a gate whose limit is three
// times the library's streaming estimate plus 64 MiB.
#include <cstdint>

#include "core/budget_allocator.h"
#include "core/result.h"
#include "core/spool_file.h"
#include "core/system_io.h"

namespace vex {

struct ZstdSpoolPayload {
  SpoolFile file;  // "zstd-structured", open
  uint64_t length = 0;
};

// What the candidate reserves for a stream of `length` bytes at `level`.
// CodecFailed when the library gives no estimate, Overflow.
Result<uint64_t> zstdSpoolReservation(uint8_t level, uint64_t length);

// What compressSpoolWithZstd charges in all: the reservation and its two
// buffers. CodecFailed, Overflow.
Result<uint64_t> zstdSpoolStreamMemory(uint8_t level, uint64_t length);

// Compresses the regular file `inputFd` up to the length it has now.
// MemoryBudgetExceeded (the reservation, the library's allocations),
// OutOfMemory, Overflow, CodecFailed (no estimate, a library error, an input
// that is no regular file), TruncatedArchive (the input ended early),
// SourceChanged (its length or times changed meanwhile), Cancelled, and the
// spool's errors.
Result<ZstdSpoolPayload> compressSpoolWithZstd(BudgetAllocator* budget, const SystemIo& io, int inputFd,
                                               uint8_t level);

}  // namespace vex

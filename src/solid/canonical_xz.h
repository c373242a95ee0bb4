#pragma once
// The xz payload of a stream that lies in a spool file, as one .xz stream
// with one block whose header records both the compressed and the
// uncompressed size. liblzma's streaming encoder cannot know the sizes when
// it writes the block header, so the stream is encoded into a first spool,
// checked against the one shape that encoder produces, and rewritten into a
// second spool with the block header, block padding, index and footer made
// again; the stream header, the compressed data and the check are copied.
#include <cstdint>
#include <string_view>

#include "core/budget_allocator.h"
#include "core/result.h"
#include "core/spool_file.h"
#include "core/system_io.h"

namespace vex {

struct CanonicalXzSpool {
  SpoolFile file;  // open: a spool file has no name to reopen it by
  uint64_t length = 0;
};

// Encodes the regular file at `inputPath` (preset 9 extreme, CRC64) within a
// reservation of the encoder's memory plus 64 KiB. The input is only read.
// MemoryBudgetExceeded (the reservation or the encoder's allocations),
// OutOfMemory, Overflow, CodecFailed (no memory figure, an encoder error,
// an input that is no regular file, an encoder output of another shape),
// SourceChanged (the input's size or times changed while it was encoded),
// TruncatedArchive (the input ended early), Cancelled, and the errors of
// the spool files.
// What encodeCanonicalXzSpool charges in all: the reservation and its two
// buffers. CodecFailed (no figure from liblzma), Overflow.
Result<uint64_t> canonicalXzSpoolMemory();

Result<CanonicalXzSpool> encodeCanonicalXzSpool(BudgetAllocator* budget, const SystemIo& io,
                                                std::string_view inputPath);

// The rewriting alone, for an encoder's stream of `streamLength` bytes in
// `streamFd` whose input had `inputSize` bytes: the checks and the rewritten
// stream. CodecFailed for any other shape, Overflow, the spools' errors.
Result<CanonicalXzSpool> canonicalizeXzStream(const SystemIo& io, int streamFd, uint64_t streamLength,
                                              uint64_t inputSize);

}  // namespace vex

#pragma once
// One zstd frame of a stream that lies in a spool file, written to a new
// spool file. The stream is mapped rather than read into the heap; the
// frame is written straight into a mapping of its output spool, sized to
// zstd's bound when the budget has room for it, else to the frame's length
// measured by a first streaming pass (with a little slack, grown while it
// is short). Both roads drive the library through the same steps, so the
// frame depends only on the stream and the level, never on the budget.
#include <cstdint>
#include <string_view>

#include "core/budget_allocator.h"
#include "core/result.h"
#include "core/spool_file.h"
#include "core/system_io.h"

namespace vex {

struct ZstdSpoolFrame {
  SpoolFile file;  // open, exactly `length` bytes long
  uint64_t length = 0;
};

// Compresses the `streamLength` bytes of the spool `streamFd` (a regular
// file of that non-zero length) at `level`. Reserved on the budget while it
// runs, and released on every road: the context estimate plus 128 KiB, the
// stream's length (it is mapped whole), the output mapping's length.
// MemoryBudgetExceeded (the exceeded flag set), CodecFailed (a library
// error, an input of another kind or length, a frame that does not finish
// or does not fit in zstd's bound), Overflow, Cancelled, and the errors of
// the spool, its space and the mappings (NoSpaceLeft, OutOfMemory...).
// What compressSpoolToZstd charges at most when the budget has room for
// the direct road: the context estimate plus 128 KiB, the stream's length
// and zstd's bound. CodecFailed when the library gives no estimate or no
// bound, Overflow.
Result<uint64_t> zstdSpoolFrameMemory(uint8_t level, uint64_t streamLength);

Result<ZstdSpoolFrame> compressSpoolToZstd(BudgetAllocator* budget, const SystemIo& io, int streamFd,
                                           uint64_t streamLength, uint8_t level, std::string_view spoolPurpose);

}  // namespace vex

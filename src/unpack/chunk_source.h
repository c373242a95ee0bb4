#pragma once
#include <cstdint>
#include <span>
#include <string_view>

#include "core/result.h"
#include "core/system_io.h"
#include "decode/chunk_decode.h"
#include "read/verify_workers.h"

namespace vex {

// Where the extraction workers get a chunk's raw bytes from: decoded and
// verified straight from the archive (chunk tables of only RAW and ZSTD_FRAME
// chunks), or read back from the spool file that the sequential decoder
// filled and verified.
struct ChunkSource {
  std::string_view path;               // the archive or the spool file; each worker opens its own handle
  std::span<const VerifyJob> jobs;     // from the archive, when not empty
  std::span<const ChunkRange> ranges;  // else from the spool file

  bool fromArchive() const { return !jobs.empty() || ranges.empty(); }
  uint64_t count() const { return fromArchive() ? jobs.size() : ranges.size(); }
  uint64_t rawLength(uint64_t id) const { return fromArchive() ? jobs[id].rawSize : ranges[id].length; }
};

// The raw bytes of chunk `id`, in one of the worker's buffers: read with
// positional reads through `fd`, decoded and compared with their digest when
// they come from the archive. TruncatedArchive or StreamTruncated when the
// file ends early; ChunkSizeMismatch, ChunkDigestMismatch, CodecFailed; read
// errors unchanged.
Result<std::string_view> readChunk(const SystemIo& io, int fd, const ChunkSource& source, uint64_t id,
                                   const VerifyBuffers& buffers);

}  // namespace vex

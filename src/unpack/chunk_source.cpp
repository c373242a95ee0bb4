/*
 * Fetches one chunk's raw bytes for an extraction worker, either read back from the spool file by
 * its recorded range or read from the archive and checked by verifyStoredChunk before use.
 */
#include "unpack/chunk_source.h"

namespace vex {

Result<std::string_view> readChunk(const SystemIo& io, int fd, const ChunkSource& source, uint64_t id,
                                   const VerifyBuffers& buffers) {
  if (!source.fromArchive()) {
    const ChunkRange& range = source.ranges[id];
    size_t read = VEX_TRY(io.readAt(fd, buffers.raw, range.length, range.offset));
    if (read != range.length) return ErrorCode::StreamTruncated;
    return std::string_view(buffers.raw, range.length);
  }
  const VerifyJob& job = source.jobs[id];
  size_t read = VEX_TRY(io.readAt(fd, buffers.stored, job.storedSize, job.offset));
  if (read != job.storedSize) return ErrorCode::TruncatedArchive;
  ChunkStatus status = verifyStoredChunk(job, buffers);
  if (status != ChunkStatus::Verified) return chunkStatusError(status, ErrorCode::CodecFailed);
  // A ZSTD chunk's bytes are taken from the raw buffer; otherwise the stored bytes themselves are
  // the raw bytes.
  return std::string_view(job.zstd ? buffers.raw : buffers.stored, job.rawSize);
}

}  // namespace vex

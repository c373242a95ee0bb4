#pragma once
#include <cstdint>
#include <span>
#include <string_view>

#include "core/budget_allocator.h"
#include "core/json_value.h"
#include "core/result.h"
#include "core/spool_file.h"
#include "core/system_io.h"
#include "decode/file_chunks.h"

namespace vex {

// No chunk of any archive decodes to more than this.
inline constexpr uint64_t kMaxChunkRawSize = 8388608;

// Where one chunk's raw bytes lie in the decoded spool file.
struct ChunkRange {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// A whole chunk table decoded into one private spool file ("chunk-decoded"):
// every chunk's raw bytes in id order, a duplicate chunk sharing the range of
// the chunk it repeats. The file has no name: readers open it again through
// the spool's path while its handle stays open. The spool bytes reserved for
// it stay charged to the budget until it is released.
struct SpooledPayload {
  SpoolFile spool;
  BudgetBuffer rangeTable;  // ChunkRange records by chunk id
  size_t rangeCount = 0;

  std::span<const ChunkRange> ranges() const {
    return {reinterpret_cast<const ChunkRange*>(rangeTable.data()), rangeCount};
  }
  uint64_t reservedSpool() const { return spool.spoolReserved(); }
  // The raw chunk lengths in the shape validateFileChunks reads.
  ChunkLengths chunkLengths() const;
};

// Deletes the spool file, gives its spool reservation back and frees the
// range table. Safe to call twice; dropping the record does the same.
void releaseSpooledPayload(SpooledPayload& payload);

// Decodes the manifest's whole "chunks" table, in id order, from the archive
// at `archivePath` into a new spool file, checking every chunk's raw size and
// SHA-256. RAW, ZSTD_FRAME, ZSTD_DICT_FRAME (with the manifest's
// "dictionaries"), CDC_DUP, REF_PATCH_BASIC ("FPAT1") and REF_DELTA_BASIC
// ("FDLT1") chunks are read; bases are earlier chunks read back from the
// spool file. No decoder produces more than the chunk's recorded raw size.
// The sum of the raw sizes of the chunks that are no duplicates + 1 MiB is
// reserved on the spool side before anything is written. Polls cancellation before each chunk. On failure no spool file,
// reservation or buffer is left behind.
Result<SpooledPayload> decodeChunk(BudgetAllocator* budget, const SystemIo& io, std::string_view archivePath,
                                   const JsonValue& root, uint64_t payloadEnd);

// The raw bytes of chunk `basisId`, read back from the spool file, for chunk
// `chunkId`: BasisChunkUnavailable unless the basis is an earlier chunk
// already written; StreamTruncated when the spool file ends early.
Result<BudgetBuffer> fetchBasisChunk(BudgetAllocator* budget, const SystemIo& io, int spoolFd,
                                     std::span<const ChunkRange> written, uint64_t basisId, uint64_t chunkId);

// A patch or delta chunk's "payload_codec", when it is a string, must be
// "zstd" (UnsupportedPayloadCodec).
Status isZstdPayloadCodec(const JsonValue& chunk);

}  // namespace vex

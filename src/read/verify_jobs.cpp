/*
 * Turns the manifest's chunk table into verify jobs, then sizes and carves the per-worker buffers.
 * buildJobTable checks each chunk's id, mode and stored range, and records the largest raw and
 * stored sizes. workerSliceFor rounds those sizes into 64-byte slices. verifyBufferBytes and
 * allocateVerifyBuffers both use that same slice, so the planned memory and the allocated memory
 * agree. The jobs borrow their digest text from the manifest, so the manifest must outlive them.
 */
#include "read/verify_jobs.h"

#include <algorithm>

#include "codec/zstd_api.h"
#include "container/manifest_tree.h"
#include "decode/chunk_decode.h"
#include "decode/stored_payload.h"

namespace vex {
namespace {

constexpr uint64_t kSliceAlignment = 64;

// Rounds up to a multiple of 64: 1 gives 64, 64 stays 64, and 65 gives 128.
uint64_t alignedSlice(uint64_t bytes) { return (bytes + kSliceAlignment - 1) / kSliceAlignment * kSliceAlignment; }

// One worker's share of the buffer block: decoder context, stored, raw.
struct WorkerSlice {
  uint64_t decoder;
  uint64_t stored;
  uint64_t raw;
  uint64_t total() const { return decoder + stored + raw; }
};

WorkerSlice workerSliceFor(const VerifySizing& sizing) {
  // Sizes of 0 are raised to 1, so each buffer gets its own 64 bytes even when every chunk is
  // empty.
  return WorkerSlice{alignedSlice(ZSTD_estimateDCtxSize()), alignedSlice(std::max<uint64_t>(sizing.largestStored, 1)),
                     alignedSlice(std::max<uint64_t>(sizing.largestRaw, 1))};
}

Result<VerifyJob> verifyJobFor(const JsonValue& chunk, uint64_t payloadEnd, bool zstd) {
  VerifyJob job;
  job.zstd = zstd;
  job.rawSize = VEX_TRY(getManifestUnsigned(chunk, "raw_size"));
  // An oversized chunk is refused before anything is sized from it.
  if (job.rawSize > kMaxChunkRawSize) return ErrorCode::MemoryBudgetExceeded;
  // A missing stored size counts as an empty stored range, which then needs no offset.
  job.storedSize = descriptorUnsigned(chunk, "stored_size").value_or(0);
  std::optional<uint64_t> offset = descriptorUnsigned(chunk, "offset");
  if (!offset && job.storedSize != 0) return ErrorCode::MissingPayloadOffset;
  // For example, offset 100 with 50 stored bytes and payloadEnd 120 fails, since 50 > 20. The
  // subtraction cannot wrap, because offset > payloadEnd is tested before it.
  job.offset = offset.value_or(kPayloadStart);
  if (job.offset < kPayloadStart || job.offset > payloadEnd || job.storedSize > payloadEnd - job.offset) {
    return ErrorCode::PayloadOutOfRange;
  }
  // A RAW chunk's stored bytes are its raw bytes, so the two sizes must match.
  if (!zstd && job.storedSize != job.rawSize) return ErrorCode::ChunkSizeMismatch;
  job.rawSha256 = VEX_TRY(getManifestString(chunk, "raw_sha256"));
  return job;
}

// Callback for ChunkLengths; the context is the job array.
uint64_t jobRawLength(const void* context, size_t id) {
  return (*static_cast<const BudgetArray<VerifyJob>*>(context))[id].rawSize;
}

}  // namespace

ChunkLengths JobTable::chunkLengths() const { return ChunkLengths{&jobs, jobs.size(), jobRawLength}; }

Result<std::optional<JobTable>> buildJobTable(BudgetAllocator& budget, const JsonValue& chunks, uint64_t payloadEnd) {
  JobTable table{BudgetArray<VerifyJob>(&budget), {}, 0};
  VEX_TRY(table.jobs.reserve(chunks.items().size()));
  uint64_t position = 0;
  for (const JsonValue& chunk : chunks.items()) {
    if (!chunk.isObject()) return ErrorCode::ExpectedObject;
    const uint64_t id = VEX_TRY(getManifestUnsigned(chunk, "id"));
    // Ids must run 0, 1, 2 and so on in table order.
    if (id != position++) return ErrorCode::NonContiguousChunkIds;
    const std::string_view mode = VEX_TRY(getManifestString(chunk, "mode"));
    const bool zstd = mode == "ZSTD_FRAME";
    // Another mode abandons the table and sends it to the sequential decoder. The chunks before it
    // have already been checked, so an earlier error wins.
    if (!zstd && mode != "RAW") return std::optional<JobTable>();
    const VerifyJob job = VEX_TRY(verifyJobFor(chunk, payloadEnd, zstd));
    // A raw total past 64 bits is reported as a file size mismatch.
    if (__builtin_add_overflow(table.totalRaw, job.rawSize, &table.totalRaw)) return ErrorCode::FileSizeMismatch;
    table.sizing.largestRaw = std::max(table.sizing.largestRaw, job.rawSize);
    table.sizing.largestStored = std::max(table.sizing.largestStored, job.storedSize);
    VEX_TRY(table.jobs.push(job));
  }
  table.sizing.chunkCount = table.jobs.size();
  return std::optional<JobTable>(std::move(table));
}

uint64_t verifyBufferBytes(const VerifySizing& sizing) { return workerSliceFor(sizing).total(); }

Result<BudgetBuffer> allocateVerifyBuffers(BudgetAllocator& budget, const VerifySizing& sizing,
                                           std::span<VerifyBuffers> buffers) {
  const WorkerSlice slice = workerSliceFor(sizing);
  // One allocation serves all workers. Slice k begins at k times the slice total, so each worker's
  // three pieces are contiguous and sit at multiples of 64 from the block's start.
  BudgetBuffer block = VEX_TRY(BudgetBuffer::allocate(&budget, buffers.size() * slice.total()));
  for (size_t k = 0; k < buffers.size(); ++k) {
    char* base = block.data() + k * slice.total();
    // The decoder context is built in place at the slice start, in ZSTD_estimateDCtxSize bytes. A
    // null result means the space was too small or misaligned.
    buffers[k].decoder = ZSTD_initStaticDCtx(base, slice.decoder);
    if (buffers[k].decoder == nullptr) return ErrorCode::CodecFailed;
    buffers[k].stored = base + slice.decoder;
    buffers[k].raw = base + slice.decoder + slice.stored;
  }
  return block;
}

}  // namespace vex

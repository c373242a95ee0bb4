/*
 * Stores one chunk either raw or as its single zstd frame, whichever costs fewer bytes once the
 * manifest record is counted. The frame comes from a worker's finished result in the unit context
 * when there is one; otherwise it is compressed inline into the context's scratch buffer.
 * encodeChunk then clears the unit's result fields, so the next chunk cannot reuse a stale frame
 * or digest.
 */
#include "pipeline/chunk_encoding.h"

#include <cstring>

#include "codec/zstd_api.h"
#include "core/cancel.h"
#include "core/sha256.h"

namespace vex {
namespace {

// Stored bytes plus the chunk's binary manifest record: mode byte, raw size,
// stored size, offset and digest.
uint64_t storageCost(uint64_t stored, uint64_t rawSize, uint64_t offset) {
  // A 1000-byte chunk stored raw at offset 0 costs 1000 + 2 + 2 + 1 + 1 + 32 = 1038. A sum that
  // wraps past 2^64 is treated as the largest cost.
  uint64_t cost = stored + varintLength(stored) + varintLength(rawSize) + 1 + varintLength(offset) + 32;
  return cost < stored ? UINT64_MAX : cost;
}

// The frame challenging raw storage: the worker's, or one made now.
Result<std::string_view> frameOf(std::string_view chunk, RedlineUnitContext& unit) {
  // A finished worker result, success or failure, is used as it is. Inline compression needs both
  // the context and the scratch buffer, and first grows the scratch to the worst-case bound.
  if (unit.done) {
    if (unit.failed) return unit.error;
    return unit.frame;
  }
  if (unit.context == nullptr || unit.scratch == nullptr) return ErrorCode::CodecFailed;
  size_t bound = ZSTD_compressBound(chunk.size());
  if (unit.scratch->size() < bound) VEX_TRY(unit.scratch->resize(bound));
  size_t length = VEX_TRY(
      compressZstdUnitInto(*unit.context, unit.level, chunk, unit.scratch->data(), unit.scratch->size()));
  return std::string_view(unit.scratch->data(), length);
}

// Clears only the worker's result; the context, level and scratch stay for the next unit.
void emptyUnit(RedlineUnitContext& unit) {
  unit.done = false;
  unit.failed = false;
  unit.error = ErrorCode::None;
  unit.frame = {};
  unit.digestPresent = false;
}

Status encodeSingleAttempt(PayloadSink& sink, std::string_view chunk, ChunkedPayload& payload,
                           RedlineUnitContext& unit) {
  ChunkRecord record;
  // The chunk id is the record's index in the chunk table, and the id is pushed to the id list
  // before the record is.
  record.id = payload.chunks.size();
  record.rawSize = chunk.size();
  record.offset = payload.payloadOffset;
  VEX_TRY(payload.chunkIds.push(record.id));
  if (unit.digestPresent) std::memcpy(record.digest, unit.digest, sizeof(record.digest));
  else sha256Digest(chunk, record.digest);

  VEX_TRY(traceCandidateStart());  // raw storage, the incumbent
  uint64_t rawCost = storageCost(chunk.size(), chunk.size(), record.offset);
  VEX_TRY(traceCandidateStart());  // the single zstd attempt
  std::string_view frame = VEX_TRY(frameOf(chunk, unit));
  uint64_t frameCost = storageCost(frame.size(), chunk.size(), record.offset);

  // Ties go to raw storage. An empty chunk appends nothing to the sink but still gets a record.
  std::string_view stored = frameCost < rawCost ? frame : chunk;
  record.mode = frameCost < rawCost ? kModeZstdFrame : kModeRaw;
  record.storedSize = stored.size();
  VEX_TRY(tallyName(payload.tally, record.mode));
  if (!stored.empty()) VEX_TRY(sink.append(stored));
  payload.payloadOffset += stored.size();
  return payload.chunks.push(record);
}

}  // namespace

// Seven bits per byte: 127 takes 1 byte, 128 takes 2, and 2^63 takes 10.
uint64_t varintLength(uint64_t value) {
  uint64_t length = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++length;
  }
  return length;
}

Status encodeChunk(PayloadSink& sink, std::string_view chunk, ChunkedPayload& payload, RedlineUnitContext* unit) {
  // The unit is emptied even when encoding fails.
  if (unit == nullptr) return ErrorCode::OperationUnsupported;
  Status stored = encodeSingleAttempt(sink, chunk, payload, *unit);
  emptyUnit(*unit);
  return stored;
}

}  // namespace vex

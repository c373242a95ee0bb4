#pragma once
#include <cstdint>
#include <string_view>

#include "codec/codec_compress.h"
#include "container/chunk_records.h"
#include "core/budget_allocator.h"
#include "core/result.h"
#include "core/system_io.h"
#include "pipeline/payload_sink.h"

namespace vex {

// The ultrafast road's view of one unit: the worker's digest and frame when
// a worker made them, else the context the step compresses on itself.
// encodeChunk empties it before it returns.
struct RedlineUnitContext {
  ZstdContextSlot* context = nullptr;  // the pool's spare context, or the driver's own
  int32_t level = 1;
  BudgetBuffer* scratch = nullptr;     // output room for inline compression
  // The worker's result, moved in by the consumer.
  bool done = false;
  bool failed = false;
  ErrorCode error = ErrorCode::None;
  std::string_view frame;
  bool digestPresent = false;
  uint8_t digest[32] = {};
};

// Stores one chunk: raw storage is the incumbent and a zstd frame wins only
// when strictly cheaper, counting its manifest record. Appends the stored
// bytes to `sink`, one chunk id to the payload's chunk-id list and one
// record to its chunk table, and tallies the mode. Without a unit context
// the per-chunk search would run, which this build does not have:
// OperationUnsupported. Errors: the worker's or the compressor's, the sink's
// write errors, OutOfMemory, Cancelled.
Status encodeChunk(PayloadSink& sink, std::string_view chunk, ChunkedPayload& payload, RedlineUnitContext* unit);

// Bytes of `value` as a varint.
uint64_t varintLength(uint64_t value);

}  // namespace vex

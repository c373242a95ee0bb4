/*
 * Compresses buffers with zstd, xz or brotli into buffers charged to a BudgetAllocator. Each
 * one-shot path first reserves its estimate of the codec's working memory, then allocates an
 * output of the codec's worst-case bound, compresses, and trims the output to the stream's length.
 * The OneShotMemory functions return the same reservation plus bound for planning, saturating at
 * UINT64_MAX to mean unaffordable. xz and brotli allocate through a CodecMemoryGate limited to the
 * reservation. Cancellation is polled before work, between pieces, and after calls that cannot be
 * interrupted.
 */
#include "codec/codec_compress.h"

#include <brotli/encode.h>
#include <lzma.h>

#include <algorithm>
#include <memory>

#include "codec/codec_memory_gate.h"
#include "codec/zstd_api.h"
#include "core/cancel.h"

namespace vex {
namespace {

constexpr uint64_t kZstdOneShotSlack = 131072;
constexpr size_t kZstdPieceBytes = 262144;
constexpr uint64_t kXzSlack = 65536;
// The highest xz preset with the extreme flag; the memory estimate and the encoding use the same
// preset.
constexpr uint32_t kXzPreset = 9 | LZMA_PRESET_EXTREME;
// 128 MiB is reserved for the brotli encoder's working memory, and its gate has the same limit.
constexpr uint64_t kBrotliReservation = 134217728;
constexpr size_t kBrotliPiece = 524288;
// The size hint is capped at 1 GiB, which also keeps it within the uint32_t parameter.
constexpr uint64_t kBrotliMaxSizeHint = 1073741824;

// The output was sized to the codec's bound; hand back exactly the stream.
Result<BudgetBuffer> trimmed(BudgetBuffer output, size_t length) {
  // The resize cuts the buffer to the written length; shrinkToFit then releases the unused
  // capacity.
  VEX_TRY(output.resize(length));
  VEX_TRY(output.shrinkToFit());
  return output;
}

struct BrotliEncoderDeleter {
  void operator()(BrotliEncoderState* state) const { BrotliEncoderDestroyInstance(state); }
};

ErrorCode xzFailure(const CodecMemoryGate& gate, lzma_ret ret) {
  // Each lzma result maps to a fallback code, which gateErrorOr weighs against the gate's state.
  if (ret == LZMA_MEM_ERROR) return gateErrorOr(gate, ErrorCode::OutOfMemory);
  if (ret == LZMA_MEMLIMIT_ERROR) return gateErrorOr(gate, ErrorCode::MemoryBudgetExceeded);
  return gateErrorOr(gate, ErrorCode::CodecFailed);
}

}  // namespace

Result<ZstdContextSlot> ZstdContextSlot::create() {
  ZstdContextSlot slot;
  slot.context_ = ZSTD_createCCtx();
  // A failed context allocation leaves no slot.
  if (slot.context_ == nullptr) return ErrorCode::CodecContextFailed;
  return slot;
}

ZstdContextSlot& ZstdContextSlot::operator=(ZstdContextSlot&& other) noexcept {
  if (this != &other) {
    // The slot's own context is freed before it takes the other one's; the source is left empty,
    // so only one slot ever frees a context.
    ZSTD_freeCCtx(context_);
    context_ = std::exchange(other.context_, nullptr);
  }
  return *this;
}

ZstdContextSlot::~ZstdContextSlot() { ZSTD_freeCCtx(context_); }

// Writes into a caller's buffer, which must hold at least the compress bound. The context is reset
// each time, so no parameter carries over from an earlier unit. Each frame is single-threaded,
// without checksum or long-distance matching, and pledges its input size.
Result<size_t> compressZstdUnitInto(ZstdContextSlot& slot, int32_t level, std::string_view input, char* output,
                                    size_t capacity) {
  if (input.size() > kMaxChunkBytes) return ErrorCode::UnitTooLarge;
  size_t bound = ZSTD_compressBound(input.size());
  if (bound == 0 || zstdFailed(bound)) return ErrorCode::CodecFailed;
  if (capacity < bound) return ErrorCode::OutputBufferTooSmall;
  ZSTD_CCtx* context = slot.get();
  // A moved-from slot holds no context and fails here.
  if (context == nullptr) return ErrorCode::CodecFailed;
  if (zstdFailed(ZSTD_CCtx_reset(context, ZSTD_reset_session_and_parameters)) ||
      zstdFailed(ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level)) ||
      zstdFailed(ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 0)) ||
      zstdFailed(ZSTD_CCtx_setParameter(context, ZSTD_c_enableLongDistanceMatching, 0)) ||
      zstdFailed(ZSTD_CCtx_setParameter(context, ZSTD_c_nbWorkers, 0)) ||
      zstdFailed(ZSTD_CCtx_setPledgedSrcSize(context, input.size()))) {
    return ErrorCode::CodecFailed;
  }
  size_t written = ZSTD_compress2(context, output, capacity, input.data(), input.size());
  if (zstdFailed(written)) return ErrorCode::CodecFailed;
  return written;
}

Result<BudgetBuffer> compressZstdUnit(ZstdContextSlot& slot, BudgetAllocator* budget, int32_t level,
                                      std::string_view input) {
  if (input.size() > kMaxChunkBytes) return ErrorCode::UnitTooLarge;
  size_t bound = ZSTD_compressBound(input.size());
  if (bound == 0 || zstdFailed(bound)) return ErrorCode::CodecFailed;
  BudgetBuffer output = VEX_TRY(BudgetBuffer::allocate(budget, bound));
  // Allocates the full bound, then trims the buffer to the frame.
  size_t written = VEX_TRY(compressZstdUnitInto(slot, level, input, output.data(), output.size()));
  return trimmed(std::move(output), written);
}

uint64_t zstdOneShotReservation(uint8_t level, uint64_t inputSize) {
  // A size hint of 0 means an unknown size to the library.
  ZSTD_compressionParameters parameters = ZSTD_getCParams(level, inputSize == 0 ? 1 : inputSize, 0);
  size_t estimate = ZSTD_estimateCStreamSize_usingCParams(parameters);
  // An estimate that fails or would overflow with the slack becomes UINT64_MAX, which callers
  // treat as unaffordable.
  if (zstdFailed(estimate) || estimate > UINT64_MAX - kZstdOneShotSlack) return UINT64_MAX;
  return estimate + kZstdOneShotSlack;
}

namespace {

uint64_t saturatingSum(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

uint64_t xzReservation() {
  uint64_t usage = lzma_easy_encoder_memusage(kXzPreset);
  return usage == UINT64_MAX ? UINT64_MAX : saturatingSum(usage, kXzSlack);
}

}  // namespace

uint64_t zstdOneShotMemory(uint8_t level, uint64_t inputSize) {
  // Sizes that do not fit size_t cannot be compressed in memory and count as unaffordable.
  if (inputSize > SIZE_MAX) return UINT64_MAX;
  size_t bound = ZSTD_compressBound(static_cast<size_t>(inputSize));
  if (bound == 0 || zstdFailed(bound)) return UINT64_MAX;
  return saturatingSum(zstdOneShotReservation(level, inputSize), bound);
}

uint64_t xzOneShotMemory(uint64_t inputSize) {
  if (inputSize > SIZE_MAX) return UINT64_MAX;
  size_t bound = lzma_stream_buffer_bound(static_cast<size_t>(inputSize));
  if (bound == 0) return UINT64_MAX;
  return saturatingSum(xzReservation(), bound);
}

uint64_t brotliOneShotMemory(uint64_t inputSize) {
  if (inputSize > SIZE_MAX) return UINT64_MAX;
  size_t bound = BrotliEncoderMaxCompressedSize(static_cast<size_t>(inputSize));
  if (bound == 0) return UINT64_MAX;
  return saturatingSum(kBrotliReservation, bound);
}

Result<BudgetBuffer> compressZstdOneShot(BudgetAllocator* budget, std::string_view input, uint8_t level) {
  // The reservation stays held until the function returns, covering the context and the streaming
  // state.
  uint64_t reservationBytes = zstdOneShotReservation(level, input.size());
  if (reservationBytes == UINT64_MAX) return ErrorCode::MemoryBudgetExceeded;
  MemoryReservation reservation = VEX_TRY(MemoryReservation::make(budget, reservationBytes));
  VEX_TRY(pollCancellation());

  size_t bound = ZSTD_compressBound(input.size());
  if (bound == 0 || zstdFailed(bound)) return ErrorCode::CodecFailed;
  BudgetBuffer output = VEX_TRY(BudgetBuffer::allocate(budget, bound));
  ZstdCompressor context(ZSTD_createCCtx());
  if (!context) return ErrorCode::CodecFailed;
  if (zstdFailed(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, level)) ||
      zstdFailed(ZSTD_CCtx_setPledgedSrcSize(context.get(), input.size()))) {
    return ErrorCode::CodecFailed;
  }
  // Fed in pieces so that a termination signal ends a long compression
  // between two of them; the frame depends only on the input and the level.
  ZSTD_outBuffer out{output.data(), output.size(), 0};
  size_t fed = 0;
  for (;;) {
    // Pieces are at most 256 KiB. An empty input gives one piece of length 0 marked last, which
    // only ends the frame.
    size_t piece = std::min(input.size() - fed, kZstdPieceBytes);
    bool last = fed + piece == input.size();
    ZSTD_inBuffer in{input.data() + fed, piece, 0};
    size_t left;
    do {
      left = ZSTD_compressStream2(context.get(), &out, &in, last ? ZSTD_e_end : ZSTD_e_continue);
      if (zstdFailed(left)) return ErrorCode::CodecFailed;
      // A full output with data still pending means the bound was not enough, and the call fails
      // instead of looping forever.
      if (out.pos == out.size && left != 0) return ErrorCode::CodecFailed;
    } while (in.pos < in.size || (last && left != 0));
    fed += piece;
    if (last) break;
    // Cancellation is polled between pieces only, never after the final one.
    VEX_TRY(pollCancellation());
  }
  return trimmed(std::move(output), out.pos);
}

Result<BudgetBuffer> compressXzOneShot(BudgetAllocator* budget, std::string_view input) {
  uint64_t usage = lzma_easy_encoder_memusage(kXzPreset);
  if (usage == UINT64_MAX) return ErrorCode::CodecFailed;
  // The slack would overflow the limit, so the encoder cannot be bounded.
  if (usage > UINT64_MAX - kXzSlack) return ErrorCode::Overflow;
  uint64_t limit = usage + kXzSlack;
  MemoryReservation reservation = VEX_TRY(MemoryReservation::make(budget, limit));
  VEX_TRY(pollCancellation());

  // The gate is limited to the reservation just made, so xz's allocations cannot exceed what was
  // charged.
  CodecMemoryGate gate(codecGateParent(budget), limit);
  lzma_allocator allocator = lzmaGateAllocator(gate);
  size_t bound = lzma_stream_buffer_bound(input.size());
  if (bound == 0) return ErrorCode::CodecFailed;
  BudgetBuffer output = VEX_TRY(BudgetBuffer::allocate(budget, bound));
  size_t position = 0;
  // The stream carries a CRC64 check. position receives the compressed length.
  lzma_ret ret = lzma_easy_buffer_encode(kXzPreset, LZMA_CHECK_CRC64, &allocator,
                                         reinterpret_cast<const uint8_t*>(input.data()), input.size(),
                                         reinterpret_cast<uint8_t*>(output.data()), &position, bound);
  // The encoder cannot be interrupted; a signal that came meanwhile still wins.
  VEX_TRY(pollCancellation());
  if (ret != LZMA_OK) return xzFailure(gate, ret);
  return trimmed(std::move(output), position);
}

Result<BudgetBuffer> compressBrotliOneShot(BudgetAllocator* budget, std::string_view input) {
  MemoryReservation reservation = VEX_TRY(MemoryReservation::make(budget, kBrotliReservation));
  VEX_TRY(pollCancellation());

  CodecMemoryGate gate(codecGateParent(budget), kBrotliReservation);
  std::unique_ptr<BrotliEncoderState, BrotliEncoderDeleter> encoder(
      BrotliEncoderCreateInstance(allocCodecMemory, freeCodecMemory, &gate));
  if (!encoder) return gateErrorOr(gate, ErrorCode::CodecFailed);
  // Quality 11 and a 22-bit window are fixed, so the output depends only on the input.
  bool configured = BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_QUALITY, 11) &&
                    BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_LGWIN, 22);
  // An empty input gets no size hint.
  if (configured && !input.empty()) {
    uint64_t hint = input.size() < kBrotliMaxSizeHint ? input.size() : kBrotliMaxSizeHint;
    configured = BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_SIZE_HINT, static_cast<uint32_t>(hint));
  }
  if (!configured) return ErrorCode::CodecFailed;

  size_t capacity = BrotliEncoderMaxCompressedSize(input.size());
  if (capacity == 0) return ErrorCode::CodecFailed;
  BudgetBuffer output = VEX_TRY(BudgetBuffer::allocate(budget, capacity));

  const auto* base = reinterpret_cast<const uint8_t*>(input.data());
  const uint8_t* nextIn = base;
  size_t availableIn = 0;
  size_t consumed = 0;
  bool finishing = false;
  auto* nextOut = reinterpret_cast<uint8_t*>(output.data());
  size_t availableOut = capacity;
  for (;;) {
    VEX_TRY(pollCancellation());
    // The next piece is taken only once the previous one is consumed. finishing turns on when
    // fewer than 512 KiB remain, so a 1 MiB input is fed as 512 KiB, 512 KiB, then an empty
    // finishing piece.
    if (availableIn == 0 && !finishing) {
      size_t remaining = input.size() - consumed;
      size_t piece = remaining < kBrotliPiece ? remaining : kBrotliPiece;
      nextIn = base + consumed;
      availableIn = piece;
      consumed += piece;
      finishing = remaining < kBrotliPiece;
    }
    size_t inBefore = availableIn;
    size_t outBefore = availableOut;
    BROTLI_BOOL ok = BrotliEncoderCompressStream(encoder.get(),
                                                 finishing ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS,
                                                 &availableIn, &nextIn, &availableOut, &nextOut, nullptr);
    VEX_TRY(pollCancellation());
    if (!ok) return gateErrorOr(gate, ErrorCode::CodecFailed);
    if (BrotliEncoderIsFinished(encoder.get())) {
      // A finished stream must have consumed the whole input; anything else is a codec failure.
      if (availableIn != 0 || consumed != input.size()) return ErrorCode::CodecFailed;
      // The encoder is destroyed before trimming, which returns its memory to the gate first.
      encoder.reset();
      return trimmed(std::move(output), capacity - availableOut);
    }
    if (availableOut == 0) return ErrorCode::CodecFailed;
    // A round that neither consumed input nor produced output would loop forever, so it fails.
    if (availableIn == inBefore && availableOut == outBefore) return ErrorCode::CodecFailed;
  }
}

}  // namespace vex

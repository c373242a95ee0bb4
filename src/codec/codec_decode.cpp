/*
 * Decodes zstd, xz and brotli input into buffers charged to a budget, with every decoder stopping
 * at a caller's cap on output. Each public decoder first reserves the library's expected memory on
 * the budget. It then runs the library through a CodecMemoryGate, so the library's own allocations
 * come from the budget's parent and stop at the gate's limit; memory failures are reported through
 * gateErrorOr with a fallback code. The wrappers that return a buffer make an empty one, call
 * their Into variant, then shrink the result to fit. The streaming loops poll cancellation around
 * each library call, check each step's output against the cap, and treat a step that neither
 * consumes nor produces as malformed input.
 */
#include "codec/codec_decode.h"

#include <brotli/decode.h>
#include <lzma.h>

#include <cstring>
#include <memory>

#include "codec/codec_memory_gate.h"
#include "codec/zstd_api.h"
#include "core/cancel.h"

namespace vex {
namespace {

// Any frame window above this makes zstdStreamingReservation fail with MemoryBudgetExceeded before
// anything is reserved.
constexpr uint64_t kMaxZstdWindow = 134217728;
// Two to the 27th is the 128 MiB above, so the decoder itself refuses the same windows that the
// reservation scan checked.
constexpr int kZstdWindowLogMax = 27;
// Added on top of the context and dictionary estimates in zstdStreamingReservation.
constexpr uint64_t kZstdStreamingSlack = 65536;
// Used both as the budget reservation and as the gate and liblzma memory limit, so the decoder
// cannot use more than was reserved.
constexpr uint64_t kXzDecoderMemory = 134217728;
// Reserved on the budget and used as the gate limit for the brotli decoder's allocations.
constexpr uint64_t kBrotliDecoderMemory = 134217728;
// Upper bound on one brotli output step; the step buffer is one byte larger than the smaller of
// this and the cap.
constexpr size_t kBrotliMaxStep = 65535;

// Lets a decoding context be freed on every return path, including early error returns.
struct DctxDeleter {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};
using DctxPtr = std::unique_ptr<ZSTD_DCtx, DctxDeleter>;

struct BrotliDecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

// Ends the liblzma stream, so every gate block is back before the gate goes.
struct LzmaStreamGuard {
  lzma_stream* stream;
  ~LzmaStreamGuard() { lzma_end(stream); }
};

// Maps liblzma's memory failures to OutOfMemory or MemoryBudgetExceeded, and every other code to
// CodecFailed, each passed through gateErrorOr.
ErrorCode xzFailure(const CodecMemoryGate& gate, lzma_ret ret) {
  if (ret == LZMA_MEM_ERROR) return gateErrorOr(gate, ErrorCode::OutOfMemory);
  if (ret == LZMA_MEMLIMIT_ERROR) return gateErrorOr(gate, ErrorCode::MemoryBudgetExceeded);
  return gateErrorOr(gate, ErrorCode::CodecFailed);
}

// Appends one decoded step unless it would take what was decoded since
// `start` past the cap.
Status appendCapped(BudgetBuffer& output, size_t start, std::string_view produced, uint64_t cap) {
  // Written as a subtraction so it cannot overflow, which holds because each earlier append kept
  // the decoded total within the cap. For example, with cap 100 and 90 bytes decoded, an 11-byte
  // step gives StreamTooLong.
  if (produced.size() > cap - (output.size() - start)) return ErrorCode::StreamTooLong;
  return output.append(produced);
}

Result<BudgetBuffer> finished(BudgetBuffer result) {
  // A failure to shrink is returned in place of the buffer.
  VEX_TRY(result.shrinkToFit());
  return result;
}

// What the streaming zstd decoder may need for the frames of `input`: the
// largest window's stream size (windows above 128 MiB are refused), plus the
// dictionary and some slack.
Result<uint64_t> zstdStreamingReservation(std::string_view input, std::optional<std::string_view> dictionary) {
  // The plain context size is the floor, so the result is never below it.
  size_t most = ZSTD_estimateDCtxSize();
  if (zstdFailed(most)) return ErrorCode::CodecFailed;
  size_t position = 0;
  while (position < input.size()) {
    const char* frame = input.data() + position;
    size_t remaining = input.size() - position;
    size_t length = ZSTD_findFrameCompressedSize(frame, remaining);
    // A zero or overrunning length means malformed input and would also keep the loop from
    // advancing.
    if (zstdFailed(length) || length == 0 || length > remaining) return ErrorCode::CodecFailed;
    ZSTD_frameHeader header;
    if (ZSTD_getFrameHeader(&header, frame, remaining) != 0) return ErrorCode::CodecFailed;
    if (header.windowSize > kMaxZstdWindow) return ErrorCode::MemoryBudgetExceeded;
    // Skippable frames are not decoded, so their window adds nothing to the estimate.
    if (header.frameType != ZSTD_skippableFrame) {
      size_t estimate = ZSTD_estimateDStreamSize(header.windowSize);
      if (zstdFailed(estimate)) return ErrorCode::CodecFailed;
      if (estimate > most) most = estimate;
    }
    position += length;
  }
  // The total is the largest per-frame stream estimate, plus the dictionary's size if one is
  // given, plus 65536 bytes of slack.
  uint64_t total = most;
  if (dictionary) {
    size_t dictionaryBytes = ZSTD_estimateDDictSize(dictionary->size(), ZSTD_dlm_byRef);
    if (zstdFailed(dictionaryBytes)) return ErrorCode::CodecFailed;
    if (__builtin_add_overflow(total, dictionaryBytes, &total)) return ErrorCode::Overflow;
  }
  if (__builtin_add_overflow(total, kZstdStreamingSlack, &total)) return ErrorCode::Overflow;
  return total;
}

struct MemorySource {
  std::string_view input;
  size_t position = 0;
};

// A source callback for runXzDecoder that copies the next unread bytes of the view, up to
// `capacity`, and returns 0 once all of them have been handed out.
Result<size_t> readMemorySource(void* context, char* buffer, size_t capacity) {
  auto& source = *static_cast<MemorySource*>(context);
  size_t count = source.input.size() - source.position;
  if (count > capacity) count = capacity;
  if (count == 0) return count;  // an empty view may have no storage at all
  std::memcpy(buffer, source.input.data() + source.position, count);
  source.position += count;
  return count;
}

// A sink callback that appends to the BudgetBuffer given as its context; runXzDecoder checks the
// cap before calling it.
Status appendToBuffer(void* context, std::string_view bytes) { return static_cast<BudgetBuffer*>(context)->append(bytes); }

}  // namespace

// Ignores its context; it exists so pollCancellation fits the CancelFn shape.
Status pollCancellationCallback(void*) { return pollCancellation(); }

Result<BudgetBuffer> decodeByCodecName(BudgetAllocator* budget, std::string_view input, std::string_view codecName) {
  if (codecName == "zstd") return decodeZstdFrame(budget, input, std::nullopt, kDecodeByCodecNameCap);
  if (codecName == "br") return decodeBrotliBounded(budget, input, kDecodeByCodecNameCap);
  if (codecName == "xz") return decodeXzBounded(budget, input, kDecodeByCodecNameCap);
  return ErrorCode::UnsupportedManifestCodec;
}

Result<BudgetBuffer> decodeZstdFrame(BudgetAllocator* budget, std::string_view input,
                                     std::optional<std::string_view> dictionary, uint64_t cap) {
  BudgetBuffer result(budget);
  VEX_TRY(decodeZstdFrameInto(budget, input, dictionary, cap, result));
  return finished(std::move(result));
}

Status decodeZstdFrameInto(BudgetAllocator* budget, std::string_view input,
                           std::optional<std::string_view> dictionary, uint64_t cap, BudgetBuffer& output) {
  // The first frame's header decides the path: no declared size leads to streaming, and an
  // unreadable header fails.
  unsigned long long declared = ZSTD_getFrameContentSize(input.data(), input.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR) return ErrorCode::CodecFailed;
  if (declared == ZSTD_CONTENTSIZE_UNKNOWN) return decodeZstdStreamingInto(budget, input, dictionary, cap, output);
  if (declared > cap) return ErrorCode::DecodedPayloadTooLarge;
  size_t estimate = ZSTD_estimateDStreamSize_fromFrame(input.data(), input.size());
  if (zstdFailed(estimate)) return ErrorCode::CodecFailed;
  // The reservation lasts only until this function returns, covering the library's work here.
  MemoryReservation reservation = VEX_TRY(MemoryReservation::make(budget, estimate));

  // The output holds exactly the declared size: a frame that decodes to more
  // fails inside the library instead of growing anything.
  const size_t start = output.size();
  VEX_TRY(output.resize(start + declared));
  char* into = output.data() + start;
  size_t written;
  if (!dictionary) {
    written = ZSTD_decompress(into, declared, input.data(), input.size());
  } else {
    DctxPtr context(ZSTD_createDCtx());
    if (!context) return ErrorCode::CodecFailed;
    written = ZSTD_decompress_usingDict(context.get(), into, declared, input.data(), input.size(),
                                        dictionary->data(), dictionary->size());
  }
  // Also fails a frame that decodes to fewer bytes than it declared.
  if (zstdFailed(written) || written != declared) return ErrorCode::CodecFailed;
  return {};
}

Result<BudgetBuffer> decodeZstdStreaming(BudgetAllocator* budget, std::string_view input,
                                         std::optional<std::string_view> dictionary, uint64_t cap) {
  BudgetBuffer result(budget);
  VEX_TRY(decodeZstdStreamingInto(budget, input, dictionary, cap, result));
  return finished(std::move(result));
}

Status decodeZstdStreamingInto(BudgetAllocator* budget, std::string_view input,
                               std::optional<std::string_view> dictionary, uint64_t cap, BudgetBuffer& output) {
  // Refused up front: with no frames, the reservation scan would succeed and only the base size
  // would be reserved.
  if (input.empty()) return ErrorCode::CodecFailed;
  uint64_t needed = VEX_TRY(zstdStreamingReservation(input, dictionary));
  MemoryReservation reservation = VEX_TRY(MemoryReservation::make(budget, needed));
  VEX_TRY(pollCancellation());

  // The gate limit equals what was just reserved on the budget.
  CodecMemoryGate gate(codecGateParent(budget), needed);
  DctxPtr context(ZSTD_createDCtx_advanced(zstdGateMemory(gate)));
  if (!context) return gateErrorOr(gate, ErrorCode::CodecFailed);
  if (zstdFailed(ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, kZstdWindowLogMax))) {
    return gateErrorOr(gate, ErrorCode::CodecFailed);
  }
  if (dictionary &&
      zstdFailed(ZSTD_DCtx_loadDictionary_byReference(context.get(), dictionary->data(), dictionary->size()))) {
    return gateErrorOr(gate, ErrorCode::CodecFailed);
  }

  // Each step is decoded into this buffer of the library's suggested output size, then appended
  // through appendCapped.
  BudgetBuffer step = VEX_TRY(BudgetBuffer::allocate(budget, ZSTD_DStreamOutSize()));
  const size_t start = output.size();
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  for (;;) {
    VEX_TRY(pollCancellation());
    ZSTD_outBuffer out{step.data(), step.size(), 0};
    size_t consumedBefore = in.pos;
    size_t ret = ZSTD_decompressStream(context.get(), &out, &in);
    VEX_TRY(pollCancellation());
    if (zstdFailed(ret)) return gateErrorOr(gate, ErrorCode::CodecFailed);
    VEX_TRY(appendCapped(output, start, std::string_view(step.data(), out.pos), cap));
    // Finishes only when a frame is complete and all input is consumed. A complete frame with
    // input left means another frame follows, so the loop goes on.
    if (ret == 0 && in.pos == in.size) return {};
    // No progress in either direction means truncated input; without this check the loop would
    // never end.
    if (in.pos == consumedBefore && out.pos == 0) return ErrorCode::CodecFailed;
  }
}

Result<BudgetBuffer> decodeXzBounded(BudgetAllocator* budget, std::string_view input, uint64_t cap) {
  BudgetBuffer result(budget);
  VEX_TRY(decodeXzInto(budget, input, cap, result));
  return finished(std::move(result));
}

Status decodeXzInto(BudgetAllocator* budget, std::string_view input, uint64_t cap, BudgetBuffer& output) {
  MemoryReservation reservation = VEX_TRY(MemoryReservation::make(budget, kXzDecoderMemory));
  MemorySource source{input};
  // The gate limit and liblzma's memlimit equal the 128 MiB reserved just above.
  XzDecodeLimits limits{codecGateParent(budget), kXzDecoderMemory, nullptr, pollCancellationCallback};
  VEX_TRY(runXzDecoder(budget, &source, readMemorySource, &output, appendToBuffer, cap, limits));
  return {};
}

Result<uint64_t> runXzDecoder(BudgetAllocator* budget, void* sourceContext, XzSourceFn source, void* sinkContext,
                              XzSinkFn sink, uint64_t cap, const XzDecodeLimits& limits) {
  VEX_TRY(limits.cancel(limits.cancelContext));
  CodecMemoryGate gate(limits.gateParent, limits.memoryLimit);
  lzma_allocator allocator = lzmaGateAllocator(gate);
  lzma_stream stream = LZMA_STREAM_INIT;
  stream.allocator = &allocator;
  // Declared after the gate, so it is destroyed first and lzma_end hands every block back before
  // the gate goes away.
  LzmaStreamGuard guard{&stream};
  // An unsupported integrity check is returned as an error instead of being skipped. With
  // concatenated input, the end is reported only after LZMA_FINISH.
  lzma_ret ret = lzma_stream_decoder(&stream, limits.memoryLimit, LZMA_TELL_UNSUPPORTED_CHECK | LZMA_CONCATENATED);
  if (ret != LZMA_OK) return xzFailure(gate, ret);

  BudgetBuffer inBuffer = VEX_TRY(BudgetBuffer::allocate(budget, kXzDecodeStep));
  BudgetBuffer outBuffer = VEX_TRY(BudgetBuffer::allocate(budget, kXzDecodeStep));
  bool inputEnded = false;
  uint64_t decoded = 0;
  for (;;) {
    VEX_TRY(limits.cancel(limits.cancelContext));
    // The next piece is read only once the last one is fully consumed. After the source returns 0,
    // it is never called again.
    if (stream.avail_in == 0 && !inputEnded) {
      size_t count = VEX_TRY(source(sourceContext, inBuffer.data(), kXzDecodeStep));
      // Rejects a source that claims to have written more than the buffer holds.
      if (count > kXzDecodeStep) return ErrorCode::CodecFailed;
      inputEnded = count == 0;
      stream.next_in = reinterpret_cast<const uint8_t*>(inBuffer.data());
      stream.avail_in = count;
    }
    stream.next_out = reinterpret_cast<uint8_t*>(outBuffer.data());
    stream.avail_out = kXzDecodeStep;
    size_t unreadBefore = stream.avail_in;
    // LZMA_FINISH once input has ended lets liblzma report either the end of the stream or
    // truncation.
    ret = lzma_code(&stream, inputEnded ? LZMA_FINISH : LZMA_RUN);
    VEX_TRY(limits.cancel(limits.cancelContext));
    size_t produced = kXzDecodeStep - stream.avail_out;
    // Checked before the return code, so too much output gives StreamTooLong even when the step
    // also failed.
    if (produced > cap - decoded) return ErrorCode::StreamTooLong;
    if (ret != LZMA_OK && ret != LZMA_STREAM_END) return xzFailure(gate, ret);
    if (produced > 0) {
      VEX_TRY(sink(sinkContext, std::string_view(outBuffer.data(), produced)));
      decoded += produced;
    }
    if (ret == LZMA_STREAM_END) {
      // An end of stream with input still unread, or before the source reports its end, is
      // trailing data and gives CodecFailed.
      if (stream.avail_in == 0 && inputEnded) return decoded;
      return ErrorCode::CodecFailed;
    }
    // No output and no input consumed in one step means the stream is stuck or truncated.
    if (produced == 0 && stream.avail_in == unreadBefore) return ErrorCode::CodecFailed;
  }
}

Result<BudgetBuffer> decodeBrotliBounded(BudgetAllocator* budget, std::string_view input, uint64_t cap) {
  BudgetBuffer result(budget);
  VEX_TRY(decodeBrotliInto(budget, input, cap, result));
  return finished(std::move(result));
}

Status decodeBrotliInto(BudgetAllocator* budget, std::string_view input, uint64_t cap, BudgetBuffer& output) {
  MemoryReservation reservation = VEX_TRY(MemoryReservation::make(budget, kBrotliDecoderMemory));
  VEX_TRY(pollCancellation());
  CodecMemoryGate gate(codecGateParent(budget), kBrotliDecoderMemory);
  std::unique_ptr<BrotliDecoderState, BrotliDecoderDeleter> decoder(
      BrotliDecoderCreateInstance(allocCodecMemory, freeCodecMemory, &gate));
  if (!decoder) return gateErrorOr(gate, ErrorCode::CodecFailed);
  // Fails with CodecFailed when the library refuses the parameter.
  if (!BrotliDecoderSetParameter(decoder.get(), BROTLI_DECODER_PARAM_LARGE_WINDOW, 1)) return ErrorCode::CodecFailed;

  // One byte more than a small cap, so a stream one byte too long shows.
  size_t stepSize = (cap < kBrotliMaxStep ? static_cast<size_t>(cap) : kBrotliMaxStep) + 1;
  BudgetBuffer step = VEX_TRY(BudgetBuffer::allocate(budget, stepSize));
  const size_t start = output.size();
  const auto* nextIn = reinterpret_cast<const uint8_t*>(input.data());
  size_t availableIn = input.size();
  for (;;) {
    VEX_TRY(pollCancellation());
    auto* nextOut = reinterpret_cast<uint8_t*>(step.data());
    size_t availableOut = stepSize;
    size_t unreadBefore = availableIn;
    BrotliDecoderResult ret =
        BrotliDecoderDecompressStream(decoder.get(), &availableIn, &nextIn, &availableOut, &nextOut, nullptr);
    VEX_TRY(pollCancellation());
    size_t produced = stepSize - availableOut;
    // With cap 10 the step holds 11 bytes, so an 11-byte stream produces 11 in one step and gives
    // StreamTooLong; the check comes before the error check.
    if (produced > cap - (output.size() - start)) return ErrorCode::StreamTooLong;
    if (ret == BROTLI_DECODER_RESULT_ERROR) return gateErrorOr(gate, ErrorCode::CodecFailed);
    VEX_TRY(output.append(std::string_view(step.data(), produced)));
    if (ret == BROTLI_DECODER_RESULT_SUCCESS) {
      // Success with input left over means trailing data after the stream.
      if (availableIn != 0) return ErrorCode::CodecFailed;
      return {};
    }
    // All input was given in one piece, so a request for more input means the stream is truncated.
    if (ret == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return ErrorCode::CodecFailed;
    // Only the need-more-output case reaches here. A step with no progress is treated as malformed
    // so the loop ends.
    if (availableIn == unreadBefore && produced == 0) return ErrorCode::CodecFailed;
  }
}

}  // namespace vex

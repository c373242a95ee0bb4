#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/budget_allocator.h"
#include "core/result.h"

namespace vex {

// The most any whole-stream decode of a manifest may produce.
inline constexpr size_t kDecodeByCodecNameCap = 536870912;

// Every decoder below returns the whole decoded result in a new buffer charged
// to `budget` (ungoverned when null), or one error; on failure nothing stays
// allocated or charged. The cap bounds the output while decoding: a stream
// that would pass it stops there. The library's own memory is reserved on the
// budget before the library runs.

// Decodes `input` as one whole stream of the codec named "zstd", "br" or "xz"
// (matched exactly), producing at most kDecodeByCodecNameCap bytes. Other
// names: UnsupportedManifestCodec. Errors include OutOfMemory,
// MemoryBudgetExceeded, StreamTooLong, DecodedPayloadTooLarge, CodecFailed and
// Cancelled.
Result<BudgetBuffer> decodeByCodecName(BudgetAllocator* budget, std::string_view input, std::string_view codecName);

// A zstd frame that declares its content size is decoded in one call into a
// buffer of exactly that size (DecodedPayloadTooLarge above the cap, checked
// before anything is allocated); frames without a declared size go through
// decodeZstdStreaming. The dictionary is used by reference.
Result<BudgetBuffer> decodeZstdFrame(BudgetAllocator* budget, std::string_view input,
                                     std::optional<std::string_view> dictionary, uint64_t cap);

// Decodes one or more concatenated zstd frames step by step (StreamTooLong
// past the cap; windows above 128 MiB refused with MemoryBudgetExceeded before
// anything is allocated). Polls cancellation around every library call.
Result<BudgetBuffer> decodeZstdStreaming(BudgetAllocator* budget, std::string_view input,
                                         std::optional<std::string_view> dictionary, uint64_t cap);

// One or more concatenated .xz streams; 128 MiB reserved for the decoder.
Result<BudgetBuffer> decodeXzBounded(BudgetAllocator* budget, std::string_view input, uint64_t cap);

// One brotli stream (large windows allowed); 128 MiB reserved for the decoder.
Result<BudgetBuffer> decodeBrotliBounded(BudgetAllocator* budget, std::string_view input, uint64_t cap);

// The same decoders, appending to `output` instead of returning a buffer of
// their own: a caller that knows the decoded size reserves it there first, so
// the result is written in place, never moved or copied into a second buffer.
// The cap bounds what this call decodes. After a failure `output` holds what
// was decoded before it; the caller drops it.
Status decodeZstdFrameInto(BudgetAllocator* budget, std::string_view input,
                           std::optional<std::string_view> dictionary, uint64_t cap, BudgetBuffer& output);
Status decodeZstdStreamingInto(BudgetAllocator* budget, std::string_view input,
                               std::optional<std::string_view> dictionary, uint64_t cap, BudgetBuffer& output);
Status decodeXzInto(BudgetAllocator* budget, std::string_view input, uint64_t cap, BudgetBuffer& output);
Status decodeBrotliInto(BudgetAllocator* budget, std::string_view input, uint64_t cap, BudgetBuffer& output);

// The size of one piece handed between runXzDecoder and its callbacks.
inline constexpr size_t kXzDecodeStep = 65536;

// Fills `buffer` with up to `capacity` bytes of compressed input; 0 means end
// of input.
using XzSourceFn = Result<size_t> (*)(void* context, char* buffer, size_t capacity);
// Consumes a run of at most kXzDecodeStep decoded bytes.
using XzSinkFn = Status (*)(void* context, std::string_view bytes);
using CancelFn = Status (*)(void* context);

// pollCancellation in the shape of a cancellation callback.
Status pollCancellationCallback(void* context);

struct XzDecodeLimits {
  AllocatorInterface gateParent;  // where liblzma's blocks come from
  uint64_t memoryLimit = 0;       // liblzma's memlimit and the gate's limit
  void* cancelContext = nullptr;
  CancelFn cancel = pollCancellationCallback;
};

// Drives a liblzma stream decoder (concatenated streams accepted, unsupported
// checks refused) from `source` to `sink`; its two 64 KiB buffers come from
// `budget`. The caller reserves the decoder's memory. Returns the decoded
// length: StreamTooLong past the cap, CodecFailed for malformed, truncated or
// trailing data, MemoryBudgetExceeded or OutOfMemory for memory, the
// callbacks' errors unchanged.
Result<uint64_t> runXzDecoder(BudgetAllocator* budget, void* sourceContext, XzSourceFn source, void* sinkContext,
                              XzSinkFn sink, uint64_t cap, const XzDecodeLimits& limits);

}  // namespace vex

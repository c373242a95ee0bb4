#pragma once
// The zstd advanced API (custom memory, size estimates, frame headers); every
// user of those includes zstd through this header.
#ifndef ZSTD_STATIC_LINKING_ONLY
#define ZSTD_STATIC_LINKING_ONLY
#endif
#include <zstd.h>

#include <memory>

#include "codec/codec_memory_gate.h"

namespace vex {

inline bool zstdFailed(size_t code) { return ZSTD_isError(code) != 0; }

struct ZstdCompressorDeleter {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};
using ZstdCompressor = std::unique_ptr<ZSTD_CCtx, ZstdCompressorDeleter>;

inline ZSTD_customMem zstdGateMemory(CodecMemoryGate& gate) {
  return ZSTD_customMem{allocCodecMemory, freeCodecMemory, &gate};
}

// For a context that runs a worker thread of the library's own.
inline ZSTD_customMem zstdLockedGateMemory(CodecMemoryGate& gate) {
  return ZSTD_customMem{allocCodecMemoryLocked, freeCodecMemoryLocked, &gate};
}

}  // namespace vex

#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "core/budget_allocator.h"
#include "core/result.h"

struct ZSTD_CCtx_s;

namespace vex {

// The largest unit a chunk may hold.
inline constexpr size_t kMaxChunkBytes = 8388608;

// One reusable zstd compression context, owned by whoever created it (a
// worker pool, the pack driver, the speed sample). Its memory is covered by
// the owner's reservation.
class ZstdContextSlot {
 public:
  ZstdContextSlot() = default;
  // CodecContextFailed when the library cannot create it.
  static Result<ZstdContextSlot> create();
  ZstdContextSlot(ZstdContextSlot&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}
  ZstdContextSlot& operator=(ZstdContextSlot&& other) noexcept;
  ZstdContextSlot(const ZstdContextSlot&) = delete;
  ZstdContextSlot& operator=(const ZstdContextSlot&) = delete;
  ~ZstdContextSlot();

  ZSTD_CCtx_s* get() const { return context_; }

 private:
  ZSTD_CCtx_s* context_ = nullptr;
};

// Compresses one unit of at most kMaxChunkBytes into `output` as a zstd frame
// that records the content size and carries no checksum; the frame depends
// only on the input and the level, never on what the context did before.
// Returns the frame length. UnitTooLarge (before the context is touched),
// OutputBufferTooSmall, CodecFailed.
Result<size_t> compressZstdUnitInto(ZstdContextSlot& slot, int32_t level, std::string_view input, char* output,
                                    size_t capacity);

// The same into a new buffer of exactly the frame's length from `budget`.
// UnitTooLarge, CodecFailed, OutOfMemory.
Result<BudgetBuffer> compressZstdUnit(ZstdContextSlot& slot, BudgetAllocator* budget, int32_t level,
                                      std::string_view input);

// One zstd frame at `level` on a context the library makes for the call; its
// estimated memory plus 128 KiB is reserved first, and a termination signal
// is noticed between pieces of 256 KiB. CodecFailed, MemoryBudgetExceeded,
// OutOfMemory, Cancelled.
Result<BudgetBuffer> compressZstdOneShot(BudgetAllocator* budget, std::string_view input, uint8_t level);

// What compressZstdOneShot reserves for `inputSize` bytes at `level`
// (UINT64_MAX when the library cannot say).
uint64_t zstdOneShotReservation(uint8_t level, uint64_t inputSize);

// The most each one-shot compression below holds at once for an input of
// `inputSize` bytes: its reservation and its output buffer (UINT64_MAX when
// the library cannot say). A caller that gives a compression exactly this
// much memory never sees it fail for want of memory.
uint64_t zstdOneShotMemory(uint8_t level, uint64_t inputSize);
uint64_t xzOneShotMemory(uint64_t inputSize);
uint64_t brotliOneShotMemory(uint64_t inputSize);

// One .xz stream, preset 9 extreme with a CRC64 check; the encoder allocates
// only within its reservation. CodecFailed, Overflow, MemoryBudgetExceeded,
// OutOfMemory, Cancelled.
Result<BudgetBuffer> compressXzOneShot(BudgetAllocator* budget, std::string_view input);

// One brotli stream, quality 11, window 22, fed in 512 KiB pieces within a
// 128 MiB reservation. CodecFailed, MemoryBudgetExceeded, OutOfMemory,
// Cancelled.
Result<BudgetBuffer> compressBrotliOneShot(BudgetAllocator* budget, std::string_view input);

}  // namespace vex

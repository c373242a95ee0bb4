/*
 * Supplies the allocation callbacks that codec libraries call through a CodecMemoryGate. Each
 * block carries a 16-byte header recording its total size, which is charged to gate.used against
 * gate.limit and given back on free. A failed allocation records why in gate.error and returns
 * null. Freed blocks are wiped before being returned to the parent allocator. The Locked variants
 * wrap the same steps in a one-byte spinlock on the gate.
 */
#include "codec/codec_memory_gate.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cassert>
#include <cstring>

namespace vex {
namespace {

// The header size equals the alignment, so the pointer handed to the library keeps the block's
// 16-byte alignment.
constexpr size_t kHeaderBytes = 16;
constexpr size_t kBlockAlignment = 16;
// Below this a plain wipe is cheaper than asking the kernel.
constexpr size_t kPageWipeThreshold = 256 * 1024;

CodecMemoryGate& asGate(void* opaque) { return *static_cast<CodecMemoryGate*>(opaque); }

void freeBlock(CodecMemoryGate& gate, void* pointer) {
  if (pointer == nullptr) return;
  unsigned char* block = static_cast<unsigned char*>(pointer) - kHeaderBytes;
  uint64_t total;
  std::memcpy(&total, block, sizeof(total));
  // Subtracts exactly the total that allocCodecMemory charged, header included.
  gate.used -= total;
  wipeFreedBlock(gate.parent, block, total);
  gate.parent.free(block, total, kBlockAlignment);
}

void acquire(CodecMemoryGate& gate) {
  uint8_t expected = 0;
  while (!gate.lock.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
    expected = 0;
    __builtin_ia32_pause();
  }
}

void releaseLock(CodecMemoryGate& gate) {
  [[maybe_unused]] uint8_t held = gate.lock.exchange(0, std::memory_order_release);
  assert(held == 1);
}

}  // namespace

// Zero-fills a freed block. Whole pages of private anonymous memory (the
// heap's) are dropped instead: they read as zeros afterwards, and the pages a
// library reserved but never touched (liblzma's match finder reserves far more
// than a small input uses) are not faulted in just to be cleared.
void wipeFreedBlock(const AllocatorInterface& parent, void* pointer, size_t length) {
  auto* block = static_cast<unsigned char*>(pointer);
  // Used only when the parent marks its memory as anonymous pages and the block is at least 256
  // KiB.
  if (parent.ops->anonymousPages && length >= kPageWipeThreshold) {
    static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    uintptr_t start = reinterpret_cast<uintptr_t>(block);
    uintptr_t end = start + length;
    // With 4096-byte pages, start 5000 and length 300000, the dropped pages are 8192 to 303104;
    // 3192 bytes before and 1896 bytes after are zeroed by hand.
    uintptr_t firstPage = (start + page - 1) / page * page;
    uintptr_t lastPage = end / page * page;
    if (lastPage > firstPage &&
        ::madvise(reinterpret_cast<void*>(firstPage), lastPage - firstPage, MADV_DONTNEED) == 0) {
      explicit_bzero(block, firstPage - start);
      explicit_bzero(reinterpret_cast<void*>(lastPage), end - lastPage);
      return;
    }
  }
  explicit_bzero(block, length);
}

AllocatorInterface codecGateParent(const BudgetAllocator* budget) {
  return budget != nullptr ? budget->parent() : heapAllocator();
}

void* allocCodecMemory(void* opaque, size_t size) {
  CodecMemoryGate& gate = asGate(opaque);
  // A zero-byte request still gets a real block with its header, so freeing it works the same way.
  uint64_t wanted = size == 0 ? 1 : size;
  if (wanted > UINT64_MAX - kHeaderBytes) {
    gate.error = ErrorCode::MemoryBudgetExceeded;
    return nullptr;
  }
  uint64_t total = wanted + kHeaderBytes;
  // Room is zero once used has reached or passed the limit.
  uint64_t room = gate.used < gate.limit ? gate.limit - gate.used : 0;
  if (total > room) {
    gate.error = ErrorCode::MemoryBudgetExceeded;
    return nullptr;
  }
  auto* block = static_cast<unsigned char*>(gate.parent.allocate(total, kBlockAlignment));
  if (block == nullptr) {
    gate.error = ErrorCode::OutOfMemory;
    return nullptr;
  }
  std::memcpy(block, &total, sizeof(total));
  gate.used += total;
  return block + kHeaderBytes;
}

void* allocCodecMemoryArray(void* opaque, size_t count, size_t size) {
  size_t product;
  // An overflowing count times size is recorded as MemoryBudgetExceeded, not passed on as a
  // wrapped size.
  if (__builtin_mul_overflow(count, size, &product)) {
    asGate(opaque).error = ErrorCode::MemoryBudgetExceeded;
    return nullptr;
  }
  return allocCodecMemory(opaque, product);
}

void freeCodecMemory(void* opaque, void* pointer) { freeBlock(asGate(opaque), pointer); }

void* allocCodecMemoryLocked(void* opaque, size_t size) {
  CodecMemoryGate& gate = asGate(opaque);
  acquire(gate);
  void* pointer = allocCodecMemory(opaque, size);
  releaseLock(gate);
  return pointer;
}

void freeCodecMemoryLocked(void* opaque, void* pointer) {
  CodecMemoryGate& gate = asGate(opaque);
  acquire(gate);
  freeBlock(gate, pointer);
  releaseLock(gate);
}

// Reads the gate's recorded error under the same lock the locked callbacks take.
ErrorCode lockedGateErrorOr(CodecMemoryGate& gate, ErrorCode fallback) {
  acquire(gate);
  const ErrorCode error = gateErrorOr(gate, fallback);
  releaseLock(gate);
  return error;
}

}  // namespace vex

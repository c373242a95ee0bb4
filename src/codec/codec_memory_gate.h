#pragma once
#include <lzma.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/budget_allocator.h"
#include "core/error.h"

namespace vex {

// What a codec library instance may hold at once, lent to the library with
// its allocation callbacks. The limit is the reservation made on the budget
// before the instance exists, so the gate draws on the budget's parent and
// nothing is counted twice. Every block carries a 16-byte size header and is
// wiped when the library frees it.
struct CodecMemoryGate {
  CodecMemoryGate(AllocatorInterface parentAllocator, uint64_t bytes) : parent(parentAllocator), limit(bytes) {}
  CodecMemoryGate(const CodecMemoryGate&) = delete;
  CodecMemoryGate& operator=(const CodecMemoryGate&) = delete;

  AllocatorInterface parent;
  uint64_t limit;
  uint64_t used = 0;  // headers included
  // The latest refused allocation (MemoryBudgetExceeded or OutOfMemory); a
  // later success does not clear it.
  ErrorCode error = ErrorCode::None;
  std::atomic<uint8_t> lock{0};  // for the locked callbacks only
};

// The parent a gate draws on: the budget's own parent, or the heap when the
// caller is ungoverned.
AllocatorInterface codecGateParent(const BudgetAllocator* budget);

// The callbacks, with the signatures the libraries expect (the gate is their
// opaque pointer).
void* allocCodecMemory(void* gate, size_t size);
void* allocCodecMemoryArray(void* gate, size_t count, size_t size);
void freeCodecMemory(void* gate, void* pointer);
// For a library that allocates from a worker thread of its own as well.
void* allocCodecMemoryLocked(void* gate, size_t size);
void freeCodecMemoryLocked(void* gate, void* pointer);

// Zero-fills a block being given back to `parent` (exposed for tests).
void wipeFreedBlock(const AllocatorInterface& parent, void* block, size_t length);

// liblzma's allocator record over a gate.
inline lzma_allocator lzmaGateAllocator(CodecMemoryGate& gate) {
  return lzma_allocator{allocCodecMemoryArray, freeCodecMemory, &gate};
}

// The same, read under the gate's lock while a library thread may still
// allocate through the locked callbacks.
ErrorCode lockedGateErrorOr(CodecMemoryGate& gate, ErrorCode fallback);

// The gate's failure when it recorded one, else `fallback`.
inline ErrorCode gateErrorOr(const CodecMemoryGate& gate, ErrorCode fallback) {
  return gate.error != ErrorCode::None ? gate.error : fallback;
}

}  // namespace vex

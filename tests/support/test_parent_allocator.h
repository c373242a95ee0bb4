/*
 * Supplies a parent allocator for tests. Its four static callbacks reach the object through the
 * context pointer passed with kOps, and they count calls and keep each live block in a set, so the
 * destructor frees whatever the code under test never released. resize succeeds only when the new
 * length does not exceed the old one. remap always moves the block: it allocates, copies the
 * shorter of the two lengths and releases the old block, so it counts one allocation and one free.
 */
#pragma once
#include <cstdlib>
#include <cstring>
#include <set>

#include "core/budget_allocator.h"

namespace vex::testing {

// A parent allocator that counts its calls, can refuse, and checks that every
// block reaches it zero-filled when `expectWiped` is set.
struct CountingParent {
  int allocations = 0;
  int resizes = 0;
  int frees = 0;
  bool refuse = false;
  bool expectWiped = false;
  bool sawDirtyFree = false;
  std::set<void*> live;

  AllocatorInterface interface() { return AllocatorInterface{&kOps, this}; }

  ~CountingParent() {
    for (void* block : live) std::free(block);
  }

 private:
  static CountingParent& self(void* context) { return *static_cast<CountingParent*>(context); }

  static void* allocate(void* context, size_t length, size_t alignment) {
    CountingParent& parent = self(context);
    ++parent.allocations;
    if (parent.refuse) return nullptr;
    // The length is rounded up to a multiple of the alignment for aligned_alloc; for example, 10
    // bytes at alignment 8 request 16, and a zero length requests one alignment's worth.
    size_t rounded = (length + alignment - 1) / alignment * alignment;
    void* block = std::aligned_alloc(alignment, rounded == 0 ? alignment : rounded);
    parent.live.insert(block);
    return block;
  }

  static bool resize(void* context, void*, size_t length, size_t, size_t newLength) {
    ++self(context).resizes;
    return newLength <= length;
  }

  static void* remap(void* context, void* block, size_t length, size_t alignment, size_t newLength) {
    void* moved = allocate(context, newLength, alignment);
    // When refuse is set, remap returns null and the old block stays live and untouched.
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, block, length < newLength ? length : newLength);
    release(context, block, length, alignment);
    return moved;
  }

  static void release(void* context, void* block, size_t length, size_t) {
    CountingParent& parent = self(context);
    ++parent.frees;
    if (parent.expectWiped) {
      const auto* bytes = static_cast<const unsigned char*>(block);
      for (size_t i = 0; i < length; ++i) {
        if (bytes[i] != 0) parent.sawDirtyFree = true;
      }
    }
    parent.live.erase(block);
    std::free(block);
  }

  static constexpr AllocatorOps kOps = {allocate, resize, remap, release, false};
};

}  // namespace vex::testing

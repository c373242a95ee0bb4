#pragma once
#include <cstddef>
#include <cstdint>
#include <utility>

namespace vex {

// Where an arena or a scratch array gets its memory: a context and two
// operations, so a command's budget can be charged for it. allocate returns
// null when the memory cannot be had.
struct BlockSource {
  void* context = nullptr;
  void* (*allocate)(void* context, size_t bytes) = nullptr;
  void (*release)(void* context, void* block, size_t bytes) = nullptr;
  // Optional: moves a block to a larger size keeping its contents, where the
  // source can do it without copying (a remapping); null when refused, the
  // block then stays as it was.
  void* (*reallocate)(void* context, void* block, size_t bytes, size_t newBytes) = nullptr;
};

// Asks for huge pages behind the whole 2 MiB pages of a large block that is
// about to be filled front to back, which saves most of its page faults.
// Only advice: nothing changes when the system declines.
void adviseHugePages(void* memory, size_t size);

// The plain heap, ungoverned.
BlockSource heapBlockSource();

// A bump allocator over blocks from a BlockSource, released as a whole.
// Moving it keeps every allocation where it is.
class Arena {
 public:
  explicit Arena(BlockSource source = heapBlockSource()) : source_(source) {}
  Arena(Arena&& other) noexcept { *this = std::move(other); }
  Arena& operator=(Arena&& other) noexcept;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() { releaseAll(); }

  // Null when the source refuses a new block.
  void* allocate(size_t bytes, size_t alignment);
  // Makes the next block hold at least `bytes` (up to the largest block the
  // arena grows to), for a caller that expects to allocate about that much:
  // one large block fills faster than many small ones.
  void expectBytes(size_t bytes);
  // Gives back the end of the most recent allocation when it shrank.
  void shrinkLast(void* block, size_t oldBytes, size_t newBytes);
  void releaseAll();
  // Bytes taken from the source, block headers included.
  uint64_t reservedBytes() const { return reserved_; }

 private:
  struct Block {
    Block* next;
    size_t size;
  };
  BlockSource source_;
  Block* blocks_ = nullptr;
  char* cursor_ = nullptr;
  char* limit_ = nullptr;
  size_t nextBlockSize_ = 64 * 1024;
  uint64_t reserved_ = 0;
};

// A growable array of trivially copyable values whose storage comes from a
// BlockSource; growth fails instead of throwing.
template <class T>
class ScratchArray {
 public:
  explicit ScratchArray(BlockSource source) : source_(source) {}
  ScratchArray(const ScratchArray&) = delete;
  ScratchArray& operator=(const ScratchArray&) = delete;
  ~ScratchArray() {
    if (data_ != nullptr) source_.release(source_.context, data_, capacity_ * sizeof(T));
  }

  bool push(const T& value) {
    if (size_ == capacity_ && !grow(size_ + 1)) return false;
    data_[size_++] = value;
    return true;
  }
  bool reserve(size_t capacity) { return capacity <= capacity_ || grow(capacity); }
  void truncate(size_t size) { size_ = size; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  T& operator[](size_t index) { return data_[index]; }
  const T& operator[](size_t index) const { return data_[index]; }

 private:
  bool grow(size_t needed) {
    size_t capacity = capacity_ < 64 ? 64 : capacity_ * 2;
    if (capacity < needed) capacity = needed;
    if (capacity > SIZE_MAX / sizeof(T)) return false;
    T* block = nullptr;
    if (data_ != nullptr && source_.reallocate != nullptr) {
      block = static_cast<T*>(source_.reallocate(source_.context, data_, capacity_ * sizeof(T), capacity * sizeof(T)));
      if (block == nullptr) return false;
    } else {
      block = static_cast<T*>(source_.allocate(source_.context, capacity * sizeof(T)));
      if (block == nullptr) return false;
      for (size_t i = 0; i < size_; ++i) block[i] = data_[i];
      if (data_ != nullptr) source_.release(source_.context, data_, capacity_ * sizeof(T));
    }
    data_ = block;
    capacity_ = capacity;
    return true;
  }

  BlockSource source_;
  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace vex

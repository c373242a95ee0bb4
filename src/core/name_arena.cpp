/*
 * Hands out text storage from 64 KiB blocks chained in a list, drawn from an optional budget or
 * malloc and freed together by release. take bumps a cursor in the head block, while concat and
 * joinPath compute the total length, take it once and copy the pieces in.
 */
#include "core/name_arena.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace vex {

struct NameArena::Block {
  Block* next;
  size_t length;  // of the whole allocation, header included
};

namespace {
constexpr size_t kBlockBytes = 64 * 1024;
constexpr size_t kHeader = 16;  // keeps the text 16-byte aligned
}  // namespace

NameArena::NameArena(NameArena&& other) noexcept
    : budget_(other.budget_),
      blocks_(std::exchange(other.blocks_, nullptr)),
      cursor_(std::exchange(other.cursor_, nullptr)),
      left_(std::exchange(other.left_, 0)) {}

NameArena& NameArena::operator=(NameArena&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = other.budget_;
    blocks_ = std::exchange(other.blocks_, nullptr);
    cursor_ = std::exchange(other.cursor_, nullptr);
    left_ = std::exchange(other.left_, 0);
  }
  return *this;
}

void NameArena::release() {
  while (blocks_ != nullptr) {
    Block* block = blocks_;
    blocks_ = block->next;
    if (budget_) budget_->free(block, block->length);
    else std::free(block);
  }
  cursor_ = nullptr;
  left_ = 0;
}

Result<char*> NameArena::take(size_t length) {
  static_assert(sizeof(Block) <= kHeader);
  if (length <= left_) {
    char* out = cursor_;
    cursor_ += length;
    left_ -= length;
    return out;
  }
  // A long text gets a block of its own, so the current block keeps its room.
  bool own = length > kBlockBytes / 4;
  size_t payload = own ? length : kBlockBytes - kHeader;
  // Keeps payload + kHeader from overflowing size_t.
  if (payload > static_cast<size_t>(-1) - kHeader) return ErrorCode::OutOfMemory;
  size_t total = payload + kHeader;
  void* memory = budget_ ? budget_->allocate(total, 16) : std::malloc(total);
  if (memory == nullptr) return ErrorCode::OutOfMemory;
  auto* block = static_cast<Block*>(memory);
  block->length = total;
  char* text = static_cast<char*>(memory) + kHeader;
  // The cursor and remaining room stay on the head block. With no blocks yet, an own block becomes
  // the head with no room left.
  if (own && blocks_ != nullptr) {
    // Keep the open block first so its room stays in use.
    block->next = blocks_->next;
    blocks_->next = block;
    return text;
  }
  block->next = blocks_;
  blocks_ = block;
  cursor_ = text + length;
  left_ = payload - length;
  return text;
}

Result<std::string_view> NameArena::concat(std::initializer_list<std::string_view> pieces) {
  size_t length = 0;
  for (std::string_view piece : pieces) {
    if (__builtin_add_overflow(length, piece.size(), &length)) return ErrorCode::OutOfMemory;
  }
  // An empty result takes no storage.
  if (length == 0) return std::string_view();
  char* out = VEX_TRY(take(length));
  char* at = out;
  for (std::string_view piece : pieces) {
    if (piece.empty()) continue;
    std::memcpy(at, piece.data(), piece.size());
    at += piece.size();
  }
  return std::string_view(out, length);
}

Result<std::string_view> NameArena::joinPath(std::string_view directory, std::string_view name) {
  if (directory.empty()) return copy(name);
  size_t end = directory.size();
  while (end > 1 && directory[end - 1] == '/') --end;
  directory = directory.substr(0, end);
  if (directory == "/") return concat({directory, name});
  return concat({directory, "/", name});
}

}  // namespace vex

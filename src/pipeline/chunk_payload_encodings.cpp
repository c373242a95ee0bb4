/*
 * Builds two kinds of difference streams for a chunk against a basis, with every buffer charged to
 * the given budget. The patch stream, tagged FPAT1, lists the stretches where the two differ at
 * the same offsets, together with their new bytes. The delta stream, tagged FDLT1, indexes 8-byte
 * keys of the basis in DeltaIndex and then walks the chunk. At each position it emits a byte run,
 * a copy from the basis found through the index, or a literal byte that is buffered and flushed as
 * an insert command, and it finishes with an end byte.
 */
#include "pipeline/chunk_payload_encodings.h"

#include <cstring>

#include "core/budget_array.h"
#include "core/varint.h"

namespace vex {
namespace {

constexpr size_t kKeyBytes = 8;
constexpr size_t kSmallBasisBytes = 1048576;
constexpr uint32_t kChainLimit = 32;
// Runs of at least 16 equal bytes and copies of at least 32 bytes are worth a command; anything
// shorter goes out as literals.
constexpr uint64_t kShortestRun = 16;
constexpr uint64_t kShortestCopy = 32;
constexpr uint8_t kInsert = 0x00;
constexpr uint8_t kCopy = 0x01;
constexpr uint8_t kRun = 0x02;
constexpr uint8_t kEnd = 0xFF;

Status appendByte(BudgetBuffer& out, uint8_t byte) {
  return out.append(std::string_view(reinterpret_cast<const char*>(&byte), 1));
}

// The caller makes sure position + 8 lies within the bytes.
uint64_t keyAt(std::string_view bytes, size_t position) {
  uint64_t key;
  std::memcpy(&key, bytes.data() + position, kKeyBytes);  // little-endian host
  return key;
}

// Basis positions by their 8-byte key: open addressing over key slots, each
// slot the head of a chain of at most 32 positions in increasing order,
// linked through a position table.
class DeltaIndex {
 public:
  explicit DeltaIndex(BudgetAllocator* budget) : slots_(budget), entries_(budget) {}

  // Indexes every 4th position of a basis up to 1 MiB and every 8th beyond that. The slot count is
  // the next power of two at least twice the key count, minimum 16, so probing always finds an
  // empty slot: a 100-byte basis has 24 keys and 64 slots. Once a key holds 32 positions, later
  // positions are dropped.
  Status build(std::string_view basis) {
    size_t stride = basis.size() <= kSmallBasisBytes ? 4 : 8;
    size_t keys = basis.size() >= kKeyBytes ? (basis.size() - kKeyBytes) / stride + 1 : 0;
    size_t capacity = 16;
    while (capacity < 2 * keys) capacity *= 2;
    VEX_TRY(slots_.reserve(capacity));
    for (size_t i = 0; i < capacity; ++i) VEX_TRY(slots_.push(Slot{}));
    VEX_TRY(entries_.reserve(keys));
    for (size_t position = 0; position + kKeyBytes <= basis.size(); position += stride) {
      Slot& slot = find(keyAt(basis, position));
      if (slot.count == 0) {
        slot.key = keyAt(basis, position);
        slot.first = static_cast<uint32_t>(entries_.size());
      } else if (slot.count == kChainLimit) {
        continue;
      } else {
        entries_[slot.last].next = static_cast<uint32_t>(entries_.size());
        entries_[slot.last].hasNext = true;
      }
      VEX_TRY(entries_.push(Entry{position, 0, false}));
      slot.last = static_cast<uint32_t>(entries_.size() - 1);
      ++slot.count;
    }
    return {};
  }

  // Calls `visit` with each indexed position of `key`, in increasing order.
  template <class Visit>
  Status walk(uint64_t key, Visit&& visit) {
    // Follows the chain from its first entry and checks that its length equals the slot's count,
    // reporting a corrupt index if the links run short or long.
    Slot& slot = find(key);
    if (slot.count == 0) return {};
    uint32_t visited = 0;
    uint32_t index = slot.first;
    for (;;) {
      visit(entries_[index].position);
      ++visited;
      if (!entries_[index].hasNext) break;
      if (visited == slot.count) return ErrorCode::InvalidDeltaIndex;
      index = entries_[index].next;
    }
    return visited == slot.count ? Status() : Status(ErrorCode::InvalidDeltaIndex);
  }

 private:
  struct Slot {
    uint64_t key = 0;
    uint32_t first = 0;
    uint32_t last = 0;
    uint32_t count = 0;
  };
  struct Entry {
    uint64_t position;
    uint32_t next;
    bool hasNext;
  };

  // A multiplicative hash whose bits from 32 upward pick the start slot, then linear probing to
  // the key's slot or to the first empty one.
  Slot& find(uint64_t key) {
    size_t mask = slots_.size() - 1;
    uint64_t hash = key * 0x9E3779B97F4A7C15ull;
    for (size_t index = (hash >> 32) & mask;; index = (index + 1) & mask) {
      Slot& slot = slots_[index];
      if (slot.count == 0 || slot.key == key) return slot;
    }
  }

  BudgetArray<Slot> slots_;
  BudgetArray<Entry> entries_;
};

// Counts the byte at position and the equal bytes after it, so the result is at least 1.
uint64_t runLength(std::string_view chunk, size_t position) {
  size_t end = position + 1;
  while (end < chunk.size() && chunk[end] == chunk[position]) ++end;
  return end - position;
}

}  // namespace

// Compares byte by byte at the same offsets, so the basis must be at least as long as the chunk.
// Each difference is stored as its gap from the previous one's end, its length and its new bytes:
// differing bytes 10–12 and 20–21 give gaps 10 and 7 and lengths 3 and 2. A chunk identical to the
// basis yields no stream.
Result<std::optional<BudgetBuffer>> buildPatchStream(BudgetAllocator* budget, std::string_view chunk,
                                                     std::string_view basis) {
  struct Difference {
    uint64_t start;
    uint64_t length;
  };
  BudgetArray<Difference> differences(budget);
  for (size_t i = 0; i < chunk.size();) {
    if (chunk[i] == basis[i]) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < chunk.size() && chunk[end] != basis[end]) ++end;
    VEX_TRY(differences.push(Difference{i, end - i}));
    i = end;
  }
  if (differences.empty()) return std::optional<BudgetBuffer>();
  BudgetBuffer stream(budget);
  VEX_TRY(stream.append("FPAT1"));
  VEX_TRY(appendVarint(stream, chunk.size()));
  VEX_TRY(appendVarint(stream, differences.size()));
  uint64_t previousEnd = 0;
  for (const Difference& difference : differences) {
    VEX_TRY(appendVarint(stream, difference.start - previousEnd));
    VEX_TRY(appendVarint(stream, difference.length));
    VEX_TRY(stream.append(chunk.substr(difference.start, difference.length)));
    previousEnd = difference.start + difference.length;
  }
  return std::optional<BudgetBuffer>(std::move(stream));
}

// Writes the pending literals as one insert command with its length and then clears them; nothing
// is written when none are pending.
Status flushLiteralRun(BudgetBuffer& stream, BudgetBuffer& literals) {
  if (literals.empty()) return {};
  VEX_TRY(appendByte(stream, kInsert));
  VEX_TRY(appendVarint(stream, literals.size()));
  VEX_TRY(stream.append(literals.view()));
  literals.clear();
  return {};
}

// Runs are checked first, so a long run of one byte is never sent as a copy. Otherwise the longest
// basis match from the index is taken, and the earliest position wins a tie because positions come
// in increasing order.
Result<BudgetBuffer> buildDeltaStream(BudgetAllocator* budget, std::string_view chunk, std::string_view basis) {
  DeltaIndex index(budget);
  VEX_TRY(index.build(basis));
  BudgetBuffer stream(budget);
  BudgetBuffer literals(budget);
  VEX_TRY(stream.append("FDLT1"));
  for (size_t position = 0; position < chunk.size();) {
    uint64_t run = runLength(chunk, position);
    if (run >= kShortestRun) {
      VEX_TRY(flushLiteralRun(stream, literals));
      VEX_TRY(appendByte(stream, kRun));
      VEX_TRY(appendByte(stream, static_cast<uint8_t>(chunk[position])));
      VEX_TRY(appendVarint(stream, run));
      position += run;
      continue;
    }
    uint64_t bestLength = 0;
    uint64_t bestPosition = 0;
    if (position + kKeyBytes <= chunk.size()) {
      VEX_TRY(index.walk(keyAt(chunk, position), [&](uint64_t candidate) {
        // A match stops wherever the chunk or the basis ends first.
        uint64_t limit = std::min<uint64_t>(chunk.size() - position, basis.size() - candidate);
        uint64_t length = kKeyBytes;  // equal keys already prove these equal
        while (length < limit && chunk[position + length] == basis[candidate + length]) ++length;
        if (length > bestLength) {
          bestLength = length;
          bestPosition = candidate;
        }
      }));
    }
    if (bestLength >= kShortestCopy) {
      VEX_TRY(flushLiteralRun(stream, literals));
      VEX_TRY(appendByte(stream, kCopy));
      VEX_TRY(appendVarint(stream, bestPosition));
      VEX_TRY(appendVarint(stream, bestLength));
      position += bestLength;
      continue;
    }
    // Bytes that start neither a run nor a copy are collected, so consecutive ones share one
    // insert command.
    VEX_TRY(literals.append(chunk.substr(position, 1)));
    ++position;
  }
  // The last literals are flushed before the 0xFF end byte, so every stream finishes with it.
  VEX_TRY(flushLiteralRun(stream, literals));
  VEX_TRY(appendByte(stream, kEnd));
  return stream;
}

}  // namespace vex

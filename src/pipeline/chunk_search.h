#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/budget_allocator.h"
#include "core/budget_array.h"
#include "core/result.h"
#include "core/system_io.h"
#include "pipeline/basis_selection.h"
#include "pipeline/chunk_payload_encodings.h"

namespace vex {

// The zstd levels a policy tries, in order: "fast" and "streaming" 1 and 3;
// "low-metadata" 3; "snapshot", "storage-audit" and "maximum" 3, 9 and 19;
// any other policy 3 and 9.
std::span<const uint8_t> policyZstdLevels(std::string_view policy);

// Whether a policy tries patches and deltas against similar earlier chunks.
bool policyUsesReferences(std::string_view policy);

// The level of patch and delta frames: 9 when the policy lists it, else its
// largest level.
uint8_t referenceLevel(std::span<const uint8_t> levels);

// Whether the pack driver runs the solid-group search: when asked for, not
// when refused, otherwise for "maximum" and "storage-audit" when the regular
// files total at most 64 MiB or there are at least 4 of them.
bool wantsSolidCandidates(bool solidRequested, bool solidRefused, std::string_view policy, uint64_t regularFiles,
                          uint64_t totalBytes);

// The candidate ids a pack run evaluated, skipped and selected, each list
// holding an id once, in the order first reached.
class CandidateLedger {
 public:
  explicit CandidateLedger(BudgetAllocator* budget) : evaluated_(budget), skipped_(budget), selected_(budget) {}
  enum class List : uint8_t { Evaluated, Skipped, Selected };
  // OutOfMemory.
  Status add(List list, std::string_view id);
  std::span<const std::string_view> evaluated() const { return {evaluated_.data(), evaluated_.size()}; }
  std::span<const std::string_view> skipped() const { return {skipped_.data(), skipped_.size()}; }
  std::span<const std::string_view> selected() const { return {selected_.data(), selected_.size()}; }

 private:
  BudgetArray<std::string_view> evaluated_;  // ids are constant texts
  BudgetArray<std::string_view> skipped_;
  BudgetArray<std::string_view> selected_;
};

// What one chunk's search gave the ledger, in order. Searches of different
// chunks may run on different threads; the driver hands each log to the
// run's ledger in chunk order, so the ledger never depends on the schedule.
class CandidateLog {
 public:
  static constexpr size_t kCapacity = 64;
  struct Item {
    CandidateLedger::List list;
    std::string_view id;
  };
  // Passes the candidate checkpoint (Cancelled once a termination signal
  // was received) and records the id as evaluated.
  Status start(std::string_view id);
  void note(CandidateLedger::List list, std::string_view id);
  void clear() { size_ = 0; }
  std::span<const Item> items() const { return {items_.data(), size_}; }
  // Hands every item to `ledger`. OutOfMemory.
  Status replayInto(CandidateLedger& ledger) const;

 private:
  std::array<Item, kCapacity> items_{};
  size_t size_ = 0;
};

// Costs charged per form: the stored bytes plus a fixed manifest overhead.
inline constexpr uint64_t kRawOverhead = 40;
inline constexpr uint64_t kZstdOverhead = 64;
inline constexpr uint64_t kDuplicateCost = 80;
inline constexpr uint64_t kPatchOverhead = 88;
inline constexpr uint64_t kDeltaOverhead = 96;

// A basis chosen for a chunk, with where its raw copy lies.
struct ChosenBasis {
  uint64_t id = 0;
  BasisSpan span;
};

// What is decided about a chunk from the lists of earlier chunks, before
// its own search: the bases to try, best first. The lists are read on the
// driver's thread only, so the search itself needs none of them.
struct ChunkSearchPlan {
  bool references = false;  // references tried for this chunk
  uint64_t earlierChunks = 0;
  std::array<ChosenBasis, BasisChoice::kMaxBases> bases{};
  uint32_t baseCount = 0;
};

// What a search reads besides its chunk: the policy, the raw chunk spool
// holding the bases, and the allocator its buffers and codecs are charged to.
struct ChunkSearchContext {
  explicit ChunkSearchContext(const SystemIo& systemIo) : io(systemIo) {}
  BudgetAllocator* budget = nullptr;
  SystemIo io;
  int rawSpoolFd = -1;
  std::string_view policy;
};

// The encoding of a chunk that repeats chunk `basisId` (the earliest with its
// digest), with its log: nothing else is tried.
ChunkEncoding duplicateEncoding(uint64_t basisId, CandidateLog& log);

// Searches a chunk that repeats no earlier chunk: RAW as the incumbent,
// then the policy's first zstd level, patches and deltas against the
// planned bases, and the remaining levels unless a conclusive reference or
// an incompressible sample makes them pointless. A later candidate replaces
// the incumbent only when strictly cheaper. A zstd level whose memory the
// budget cannot give is skipped, and so is a reference frame that cannot be
// compressed for the same reason. Cancelled, CodecFailed, OutOfMemory,
// PayloadSpoolChanged, InvalidDeltaIndex, read errors of the raw spool.
Result<ChunkEncoding> searchChunkEncoding(const ChunkSearchContext& context, std::string_view chunk,
                                          const ChunkSearchPlan& plan, CandidateLog& log);

// Whether the remaining levels are skipped for an incompressible chunk:
// the first level did not beat RAW, the chunk holds at least 4096 bytes, and
// a sample of at most 65,536 evenly spaced bytes shows at least 240 values
// with none above 1/32 of the samples.
bool looksIncompressible(std::string_view chunk, uint64_t firstLevelCost);

// Whether a reference saved enough against the first level to skip the
// others: at least 1025 bytes and more than 1 %.
bool referenceShortcut(uint64_t firstLevelCost, uint64_t referenceCost);

}  // namespace vex

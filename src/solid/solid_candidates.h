#pragma once
// What every strategy of the solid-group search shares: the closed list of
// candidate ids, the recipe ids, the objective's gate, the keep-best rule
// and the bookkeeping of each finished, failed or skipped candidate.
//
// A candidate is one representation of the input (a way of laying it out
// as one byte stream) with one codec recipe; its id is the representation
// id, a dot and the recipe id, as in "solid.entries-v2.xz-9e.v1".
#include <cstdint>
#include <span>
#include <string_view>

#include "core/budget_allocator.h"
#include "core/name_arena.h"
#include "core/objective.h"
#include "core/result.h"
#include "pipeline/chunk_search.h"
#include "pipeline/source_entry.h"

namespace vex {

enum class CodecRecipe : uint8_t { Brotli11, Xz9e, Zstd19, Zstd3, Zstd9, McmH6, McmM6 };

struct SolidCandidateRow {
  std::string_view id;
  std::string_view representation;
  uint8_t allowlistIndex = 0;  // meaningful only when allowlisted
  bool allowlisted = false;    // tried by the fast objective
  CodecRecipe recipe = CodecRecipe::Zstd3;
};

// The 33 candidates, sorted by id in byte order.
std::span<const SolidCandidateRow> solidCandidateCatalog();

// The four ids the fast objective tries, in allowlist order.
std::span<const std::string_view> fastAllowlist();

// The recipe id of a codec setting: "zstd-<level>.v1" for levels 1, 3, 9,
// 19 to 22 (else "zstd-other.v1"), "xz-9e.v1", "br-11.v1", "mcm-m6.v1" for
// mcm level 6, "mcm-h6.v1" for 16 (else "mcm-other.v1"), and
// "codec-other.v1" for any other codec.
std::string_view codecRecipeId(std::string_view codec, uint8_t level);

// Whether the objective builds a representation at all: compact every one,
// fast those with an allowlisted row, ultrafast none.
bool objectiveTriesRepresentation(Objective objective, std::string_view representation);

// The run's account of the solid-group search: which objective gates it,
// the order in which candidates were produced, the best archive size so far
// (the chunked archive's to begin with) and the ledger of candidate ids.
class SolidTrace {
 public:
  SolidTrace(BudgetAllocator* budget, Objective objective, CandidateLedger* ledger)
      : objective_(objective), ledger_(ledger), ids_(budget) {}

  // Opens the solid group: production order 1, the chunked archive's size
  // as the size to beat.
  void open(uint64_t chunkedArchiveSize) {
    productionOrder_ = 1;
    bestArchiveSize_ = chunkedArchiveSize;
  }

  Objective objective() const { return objective_; }
  uint64_t productionOrder() const { return productionOrder_; }
  uint64_t bestArchiveSize() const { return bestArchiveSize_; }
  CandidateLedger* ledger() const { return ledger_; }

  // The id of `representation` with `recipe` as text that lives as long as
  // the trace. NoSpaceLeft for an id longer than 128 bytes, OutOfMemory.
  Result<std::string_view> candidateId(std::string_view representation, std::string_view recipe);

  // The objective's gate: compact admits every candidate, fast only the
  // allowlisted ids, ultrafast none. A refused candidate is recorded as
  // skipped. NoSpaceLeft, OutOfMemory.
  Result<bool> admit(std::string_view representation, std::string_view recipe);
  // The gate's answer alone, recording nothing: what admit() will say.
  bool admits(std::string_view representation, std::string_view recipe) const;

  // The candidate checkpoint (Cancelled after a termination signal) and the
  // id recorded as evaluated. OutOfMemory.
  Status start(std::string_view id);
  // A candidate whose compression ran ahead on a worker, where the codec
  // passed the checkpoint itself: a liveness tick and the id recorded as
  // evaluated. OutOfMemory.
  Status startedAhead(std::string_view id);

  // A finished candidate of `archiveSize`: it improves the run when strictly
  // smaller than everything before it, the chunked archive included; such an
  // id is recorded as selected. OutOfMemory.
  Result<bool> recordResult(std::string_view id, uint64_t archiveSize);

  // A candidate that could not get its memory or spool: recorded as skipped,
  // so the search goes on without it. OutOfMemory.
  Status recordSkipped(std::string_view id);

  // A candidate that failed.
  void recordFailed() { ++productionOrder_; }

  // How a failed step of a candidate ends: a shortage of memory or spool
  // skips the candidate, a cancellation ends the search, and any other
  // failure ends it too unless the candidate `dropsOnFailure` (xz, brotli).
  Status settleFailure(std::string_view id, ErrorCode error, bool dropsOnFailure);

 private:
  Status note(CandidateLedger::List list, std::string_view id);

  Objective objective_;
  CandidateLedger* ledger_;
  NameArena ids_;  // ids outside the catalogue
  uint64_t productionOrder_ = 0;
  uint64_t bestArchiveSize_ = UINT64_MAX;
};

// The best in-memory candidate so far, and the result of an in-memory
// search: its "solid_stream" word and frame kind (constant texts), its
// payload and manifest, the manifest's codec name and the archive size.
struct SolidIncumbent {
  std::string_view streamWord;
  std::string_view frameKind;
  BudgetBuffer payload;
  BudgetBuffer manifest;
  std::string_view manifestCodec;
  uint64_t archiveSize = 0;
  bool present = false;
};

// Keeps the smaller of the two: `candidate` replaces the incumbent only when
// its archive is strictly smaller; on a tie the earlier one stays. The
// loser's buffers are freed at once.
void keepSmallerImage(SolidIncumbent& incumbent, SolidIncumbent&& candidate);

// Whether the search's best replaces the chunked archive of
// `chunkedArchiveSize` bytes: only when strictly smaller; a tie keeps the
// chunked archive.
inline bool solidArchiveWins(const SolidIncumbent& best, uint64_t chunkedArchiveSize) {
  return best.present && best.archiveSize < chunkedArchiveSize;
}

// The JSON-lines shortcut tests: a file that only the shortcut search will
// read (over 512 MiB, or over 128 MiB and named "*.jsonl" or "*.ndjson"),
// and an input large enough and made of such files.
bool isJsonlShortcutSource(bool solidRequested, const SourceEntry& entry);
bool isJsonlShortcutSet(std::span<const SourceEntry> entries, uint64_t contentBytes);

// Which strategy searches the solid group of an input, if any.
enum class SolidStrategy : uint8_t { None, JsonlShortcut, GenericSpool, Materialized };
SolidStrategy chooseSolidStrategy(bool shortcutSet, uint64_t contentBytes);

// The largest input the materialized search holds in memory.
inline constexpr uint64_t kMaterializedInputLimit = 67108864;
// The largest input any strategy but the shortcut takes.
inline constexpr uint64_t kSolidGroupInputLimit = 536870912;

}  // namespace vex

/*
 * Chooses a chunk's stored form by cost. Search starts with RAW as the incumbent and replaces it
 * only with a strictly cheaper zstd frame, patch or delta, where cost is the stored bytes plus a
 * per-form overhead. Every candidate it tries, skips or selects is noted in a CandidateLog, whose
 * start also polls for cancellation. The driver later replays each log into the run's
 * CandidateLedger, which keeps an id once per list. The free functions map a policy to its zstd
 * levels, its use of references and its reference level, and they supply the two tests that let
 * the search skip the remaining levels.
 */
#include "pipeline/chunk_search.h"

#include <algorithm>

#include "codec/codec_compress.h"
#include "container/chunk_records.h"
#include "core/cancel.h"

namespace vex {
namespace {

// The first level of each list is tried before references; its cost is what the skip tests compare
// against.
constexpr uint8_t kFastLevels[] = {1, 3};
constexpr uint8_t kLowMetadataLevels[] = {3};
constexpr uint8_t kMaximumLevels[] = {3, 9, 19};
constexpr uint8_t kOtherLevels[] = {3, 9};

constexpr std::string_view kDuplicateId = "chunk.duplicate.digest-v1";
constexpr std::string_view kRawId = "chunk.raw.v1";
constexpr std::string_view kBasisSelectionId = "basis.top8.features-v1";

constexpr uint64_t kMinimumReferenceChunk = 64;
// A patch is conclusive when the chunk holds at least 4096 bytes and the patch stream is at most
// 1/16 of it: an 8192-byte chunk needs a patch of 512 bytes or less.
constexpr uint64_t kConclusivePatchChunk = 4096;
constexpr uint64_t kConclusivePatchShare = 16;
constexpr uint64_t kShortcutSaving = 1025;
// Parameters of the byte-histogram sample in looksIncompressible.
constexpr uint64_t kSampleChunk = 4096;
constexpr uint64_t kMaxSamples = 65536;
constexpr uint64_t kMinSamples = 4096;
constexpr uint32_t kMinDistinctValues = 240;
constexpr uint64_t kDominanceFactor = 32;

// References run only for policies whose level list holds 9, so their
// frames are always level 9 and their ids can be fixed texts.
constexpr std::string_view kPatchIds[BasisChoice::kMaxBases] = {
    "chunk.ref-patch.rank-0.zstd-9.v1", "chunk.ref-patch.rank-1.zstd-9.v1", "chunk.ref-patch.rank-2.zstd-9.v1",
    "chunk.ref-patch.rank-3.zstd-9.v1", "chunk.ref-patch.rank-4.zstd-9.v1", "chunk.ref-patch.rank-5.zstd-9.v1",
    "chunk.ref-patch.rank-6.zstd-9.v1", "chunk.ref-patch.rank-7.zstd-9.v1"};
// Indexed by rank, which is below baseCount, so each rank's patch and delta have their own ids.
constexpr std::string_view kDeltaIds[BasisChoice::kMaxBases] = {
    "chunk.ref-delta.rank-0.zstd-9.v1", "chunk.ref-delta.rank-1.zstd-9.v1", "chunk.ref-delta.rank-2.zstd-9.v1",
    "chunk.ref-delta.rank-3.zstd-9.v1", "chunk.ref-delta.rank-4.zstd-9.v1", "chunk.ref-delta.rank-5.zstd-9.v1",
    "chunk.ref-delta.rank-6.zstd-9.v1", "chunk.ref-delta.rank-7.zstd-9.v1"};

// Every level outside 1, 3, 9 and 19 shares one id, so the ledger cannot tell those levels apart.
std::string_view zstdLevelId(uint8_t level) {
  switch (level) {
    case 1: return "chunk.zstd.level-1.v1";
    case 3: return "chunk.zstd.level-3.v1";
    case 9: return "chunk.zstd.level-9.v1";
    case 19: return "chunk.zstd.level-19.v1";
    default: return "chunk.zstd.level-other.v1";
  }
}

// Caps at UINT64_MAX instead of wrapping: UINT64_MAX - 10 plus 40 gives UINT64_MAX.
uint64_t saturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// A strictly cheaper candidate becomes the incumbent; the loser's buffer goes.
bool replaceIncumbent(ChunkEncoding& incumbent, ChunkEncoding& candidate) {
  // On a tie the incumbent stays, so an earlier form wins at equal cost. Moving the candidate in
  // drops the old incumbent's owned buffer.
  if (candidate.cost >= incumbent.cost) return false;
  incumbent = std::move(candidate);
  return true;
}

// A compression the budget could not give memory to: the candidate is
// skipped and the search goes on, since RAW always stands.
bool refusedForMemory(const ChunkSearchContext& context, ErrorCode error) {
  // OutOfMemory counts as a refusal only when the budget reports it was exceeded; any other
  // OutOfMemory ends the search.
  if (error == ErrorCode::MemoryBudgetExceeded) return true;
  return error == ErrorCode::OutOfMemory && context.budget != nullptr && context.budget->exceeded();
}

class Search {
 public:
  Search(const ChunkSearchContext& context, std::string_view chunk, CandidateLog& log)
      : context_(context), chunk_(chunk), log_(log), levels_(policyZstdLevels(context.policy)) {}

  Result<ChunkEncoding> run(const ChunkSearchPlan& plan) {
    // The duplicate id is logged as evaluated, because the driver's digest lookup has already
    // ruled it out.
    VEX_TRY(log_.start(kDuplicateId));  // the driver found no earlier chunk with this digest
    VEX_TRY(log_.start(kRawId));
    incumbent_.mode = kModeRaw;
    incumbent_.stored = chunk_;
    // A 4096-byte chunk starts at a cost of 4136.
    incumbent_.cost = saturatingAdd(chunk_.size(), kRawOverhead);
    log_.note(CandidateLedger::List::Selected, kRawId);

    // The first level's cost is kept even when its frame is not selected, and it is UINT64_MAX
    // when the level was skipped for memory.
    uint64_t firstLevelCost = VEX_TRY(tryLevel(levels_[0]));
    if (plan.references) {
      VEX_TRY(log_.start(kBasisSelectionId));
      VEX_TRY(tryReferences(plan));
    }
    VEX_TRY(tryRemainingLevels(firstLevelCost));
    return std::move(incumbent_);
  }

 private:
  void improve(ChunkEncoding& candidate, std::string_view id) {
    if (replaceIncumbent(incumbent_, candidate)) log_.note(CandidateLedger::List::Selected, id);
  }

  // The frame's cost, or UINT64_MAX when the level was skipped for memory.
  Result<uint64_t> tryLevel(uint8_t level) {
    std::string_view id = zstdLevelId(level);
    VEX_TRY(log_.start(id));
    auto frame = compressZstdOneShot(context_.budget, chunk_, level);
    if (!frame) {
      if (!refusedForMemory(context_, frame.error())) return frame.error();
      log_.note(CandidateLedger::List::Skipped, id);
      return UINT64_MAX;
    }
    ChunkEncoding candidate;
    candidate.mode = kModeZstdFrame;
    candidate.cost = saturatingAdd(frame->size(), kZstdOverhead);
    candidate.owned = std::move(*frame);
    candidate.stored = candidate.owned.view();
    uint64_t cost = candidate.cost;
    improve(candidate, id);
    return cost;
  }

  Status tryRemainingLevels(uint64_t firstLevelCost) {
    // A policy with one level, such as "low-metadata", has nothing further to try.
    if (levels_.size() < 2) return {};
    bool skip = false;
    // The shortcut is considered only when a patch or delta holds the lead; otherwise the sample
    // decides. A first level skipped for memory has the cost UINT64_MAX, which lets either test
    // pass.
    if ((incumbent_.mode == kModeRefPatchBasic || incumbent_.mode == kModeRefDeltaBasic) &&
        referenceShortcut(firstLevelCost, incumbent_.cost)) {
      skip = true;
    } else {
      skip = looksIncompressible(chunk_, firstLevelCost);
    }
    // Skipped levels are still logged, so the ledger shows what was passed over.
    for (uint8_t level : levels_.subspan(1)) {
      if (skip) {
        log_.note(CandidateLedger::List::Skipped, zstdLevelId(level));
        continue;
      }
      VEX_TRY(tryLevel(level));
    }
    return {};
  }

  // A reference stream as a frame at level 9 when it is shorter than the
  // chunk; nothing when it is not, or when the budget refuses the codec.
  Result<bool> tryStream(const BudgetBuffer& stream, std::string_view mode, uint64_t overhead, uint64_t basisId,
                         std::string_view id) {
    // A stream no shorter than the chunk is dropped before compression. A true result means a
    // frame was built, not that it was selected.
    if (stream.size() >= chunk_.size()) return false;
    auto frame = compressZstdOneShot(context_.budget, stream.view(), referenceLevel(levels_));
    if (!frame) {
      if (refusedForMemory(context_, frame.error())) return false;
      return frame.error();
    }
    ChunkEncoding candidate;
    candidate.mode = mode;
    candidate.cost = saturatingAdd(frame->size(), overhead);
    candidate.basisId = basisId;
    candidate.hasBasis = true;
    candidate.owned = std::move(*frame);
    candidate.stored = candidate.owned.view();
    improve(candidate, id);
    return true;
  }

  Result<BudgetBuffer> readBasis(const ChosenBasis& basis) {
    BudgetBuffer bytes = VEX_TRY(BudgetBuffer::allocate(context_.budget, basis.span.length));
    size_t read = VEX_TRY(context_.io.readAt(context_.rawSpoolFd, bytes.data(), bytes.size(), basis.span.offset));
    // A short read means the spool no longer holds the basis where the plan said it was.
    if (read != bytes.size()) return ErrorCode::PayloadSpoolChanged;
    return bytes;
  }

  Status tryReferences(const ChunkSearchPlan& plan) {
    for (uint32_t rank = 0; rank < plan.baseCount; ++rank) {
      const ChosenBasis& chosen = plan.bases[rank];
      BudgetBuffer basis = VEX_TRY(readBasis(chosen));

      VEX_TRY(log_.start(kPatchIds[rank]));
      bool conclusive = false;
      // A patch needs equal lengths. When the chunk equals its basis, buildPatchStream gives
      // nothing, and the delta is still tried.
      if (basis.size() == chunk_.size()) {
        auto patch = VEX_TRY(buildPatchStream(context_.budget, chunk_, basis.view()));
        if (patch) {
          bool compressed = VEX_TRY(tryStream(*patch, kModeRefPatchBasic, kPatchOverhead, chosen.id, kPatchIds[rank]));
          // compressed only says a frame was built, so a patch can be conclusive without beating
          // the incumbent.
          conclusive = compressed && chunk_.size() >= kConclusivePatchChunk &&
                       patch->size() <= chunk_.size() / kConclusivePatchShare;
        }
      }
      if (conclusive) {
        log_.note(CandidateLedger::List::Skipped, kDeltaIds[rank]);
        // The break ends the whole reference loop, so lower-ranked bases are not read either.
        break;
      }

      VEX_TRY(log_.start(kDeltaIds[rank]));
      BudgetBuffer delta = VEX_TRY(buildDeltaStream(context_.budget, chunk_, basis.view()));
      VEX_TRY(tryStream(delta, kModeRefDeltaBasic, kDeltaOverhead, chosen.id, kDeltaIds[rank]));
    }
    return {};
  }

  const ChunkSearchContext& context_;
  std::string_view chunk_;
  CandidateLog& log_;
  std::span<const uint8_t> levels_;
  ChunkEncoding incumbent_;
};

}  // namespace

// Policy names must match exactly; any unknown name falls back to 3 and 9.
std::span<const uint8_t> policyZstdLevels(std::string_view policy) {
  if (policy == "fast" || policy == "streaming") return kFastLevels;
  if (policy == "low-metadata") return kLowMetadataLevels;
  if (policy == "snapshot" || policy == "storage-audit" || policy == "maximum") return kMaximumLevels;
  return kOtherLevels;
}

bool policyUsesReferences(std::string_view policy) {
  return policy == "dedup" || policy == "snapshot" || policy == "storage-audit" || policy == "maximum";
}

// Returns 9 as soon as it appears; otherwise the largest level, or 0 for an empty list.
uint8_t referenceLevel(std::span<const uint8_t> levels) {
  uint8_t largest = 0;
  for (uint8_t level : levels) {
    if (level == 9) return 9;
    largest = std::max(largest, level);
  }
  return largest;
}

bool wantsSolidCandidates(bool solidRequested, bool solidRefused, std::string_view policy, uint64_t regularFiles,
                          uint64_t totalBytes) {
  if (solidRequested) return true;
  if (solidRefused) return false;
  if (policy != "maximum" && policy != "storage-audit") return false;
  // 67108864 is 64 MiB; meeting either condition is enough.
  return totalBytes <= 67108864 || regularFiles >= 4;
}

Status CandidateLedger::add(List list, std::string_view id) {
  BudgetArray<std::string_view>& ids =
      list == List::Evaluated ? evaluated_ : list == List::Skipped ? skipped_ : selected_;
  // A repeated id is ignored, so each id keeps the position where it was first added.
  for (std::string_view known : ids) {
    if (known == id) return {};
  }
  return ids.push(id);
}

Status CandidateLog::start(std::string_view id) {
  // Cancellation is checked before every candidate, so a long search stops between codec runs.
  VEX_TRY(pollCancellation());
  note(CandidateLedger::List::Evaluated, id);
  return {};
}

void CandidateLog::note(CandidateLedger::List list, std::string_view id) {
  // Notes past kCapacity items are not recorded.
  if (size_ < kCapacity) items_[size_++] = Item{list, id};
}

Status CandidateLog::replayInto(CandidateLedger& ledger) const {
  for (const Item& item : items()) VEX_TRY(ledger.add(item.list, item.id));
  return {};
}

// Notes the id directly instead of calling start, so no cancellation poll happens. The form stores
// no bytes and costs a fixed 80.
ChunkEncoding duplicateEncoding(uint64_t basisId, CandidateLog& log) {
  log.note(CandidateLedger::List::Evaluated, kDuplicateId);
  log.note(CandidateLedger::List::Selected, kDuplicateId);
  ChunkEncoding encoding;
  encoding.mode = kModeCdcDup;
  encoding.cost = kDuplicateCost;
  encoding.basisId = basisId;
  encoding.hasBasis = true;
  return encoding;
}

Result<ChunkEncoding> searchChunkEncoding(const ChunkSearchContext& context, std::string_view chunk,
                                          const ChunkSearchPlan& plan, CandidateLog& log) {
  Search search(context, chunk, log);
  return search.run(plan);
}

bool looksIncompressible(std::string_view chunk, uint64_t firstLevelCost) {
  uint64_t length = chunk.size();
  if (firstLevelCost < saturatingAdd(length, kRawOverhead) || length < kSampleChunk) return false;
  // Spreads at most 65,536 samples over the chunk: 1 MiB gives a step of 16 and 65,536 samples,
  // while 4096 bytes gives a step of 1 and 4096 samples.
  uint64_t step = std::max<uint64_t>(1, length / kMaxSamples);
  uint64_t counts[256] = {};
  uint64_t samples = 0;
  for (uint64_t position = 0; position < length && samples < kMaxSamples; position += step, ++samples) {
    ++counts[static_cast<uint8_t>(chunk[position])];
  }
  uint32_t distinct = 0;
  uint64_t largest = 0;
  for (uint64_t count : counts) {
    distinct += count != 0;
    largest = std::max(largest, count);
  }
  // With 65,536 samples, the most frequent byte may occur at most 2047 times, since 32 × 2047 ≤
  // 65,535.
  return samples >= kMinSamples && distinct >= kMinDistinctValues && kDominanceFactor * largest <= samples - 1;
}

// A first level of 200000 against a reference of 198000 saves 2000, which passes 1025 but is not
// more than 200000 / 100 = 2000, so nothing is skipped.
bool referenceShortcut(uint64_t firstLevelCost, uint64_t referenceCost) {
  if (referenceCost >= firstLevelCost) return false;
  uint64_t saving = firstLevelCost - referenceCost;
  return saving >= kShortcutSaving && saving > firstLevelCost / 100;
}

}  // namespace vex

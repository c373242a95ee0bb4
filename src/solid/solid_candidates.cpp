/*
 * Holds the catalogue of solid candidates and the rules that the materialized search and the
 * strategy choice consult. An id is made of a representation, a dot and a recipe, and it is looked
 * up in the sorted catalogue. The Fast objective is served by the catalogue's allowlisted flags
 * and by kFastAllowlist. SolidTrace records each candidate as evaluated, selected or skipped,
 * counting each decided candidate. The shortcut and strategy functions pick how a solid group is
 * searched from file kinds, names and sizes.
 */
#include "solid/solid_candidates.h"

#include <algorithm>
#include <array>

#include "core/cancel.h"
#include "core/progress_hooks.h"

namespace vex {
namespace {

// candidateId assembles ids in a stack buffer of this size; a longer id fails with NoSpaceLeft.
constexpr size_t kLongestCandidateId = 128;
// Thresholds for isJsonlShortcutSource and isJsonlShortcutSet.
constexpr uint64_t kShortcutNamedFileBytes = 134217728;   // 128 MiB
constexpr uint64_t kShortcutAnyFileBytes = 536870912;     // 512 MiB
constexpr uint64_t kShortcutLargestMatch = 2147483648;    // 2 GiB
constexpr uint64_t kShortcutSetBytes = 134217728;         // 128 MiB
constexpr uint64_t kShortcutMatchingBytes = 67108864;     // 64 MiB

using R = CodecRecipe;
// Must stay sorted by id in byte order, because catalogRow binary-searches it: "solid.data-v1"
// precedes "solid.entries-v2-compact" ('d' < 'e'), which precedes "solid.entries-v2." ('-' < '.').
// The rows whose fourth field is true are exactly the four ids of kFastAllowlist.
constexpr std::array<SolidCandidateRow, 33> kCatalog{{
    {"solid.data-v1.br-11.v1", "solid.data-v1", 0, false, R::Brotli11},
    {"solid.data-v1.xz-9e.v1", "solid.data-v1", 0, true, R::Xz9e},
    {"solid.data-v1.zstd-19.v1", "solid.data-v1", 0, false, R::Zstd19},
    {"solid.data-v1.zstd-3.v1", "solid.data-v1", 0, false, R::Zstd3},
    {"solid.data-v1.zstd-9.v1", "solid.data-v1", 0, false, R::Zstd9},
    {"solid.entries-v2-compact.br-11.v1", "solid.entries-v2-compact", 0, false, R::Brotli11},
    {"solid.entries-v2-compact.mcm-h6.v1", "solid.entries-v2-compact", 0, false, R::McmH6},
    {"solid.entries-v2-compact.mcm-m6.v1", "solid.entries-v2-compact", 0, false, R::McmM6},
    {"solid.entries-v2-compact.xz-9e.v1", "solid.entries-v2-compact", 0, false, R::Xz9e},
    {"solid.entries-v2-compact.zstd-19.v1", "solid.entries-v2-compact", 0, false, R::Zstd19},
    {"solid.entries-v2-compact.zstd-3.v1", "solid.entries-v2-compact", 0, false, R::Zstd3},
    {"solid.entries-v2-compact.zstd-9.v1", "solid.entries-v2-compact", 0, false, R::Zstd9},
    {"solid.entries-v2.br-11.v1", "solid.entries-v2", 3, true, R::Brotli11},
    {"solid.entries-v2.mcm-h6.v1", "solid.entries-v2", 0, false, R::McmH6},
    {"solid.entries-v2.mcm-m6.v1", "solid.entries-v2", 0, false, R::McmM6},
    {"solid.entries-v2.xz-9e.v1", "solid.entries-v2", 2, true, R::Xz9e},
    {"solid.entries-v2.zstd-19.v1", "solid.entries-v2", 0, false, R::Zstd19},
    {"solid.entries-v2.zstd-3.v1", "solid.entries-v2", 0, false, R::Zstd3},
    {"solid.entries-v2.zstd-9.v1", "solid.entries-v2", 0, false, R::Zstd9},
    {"structured.delimited.br-11.v1", "structured.delimited", 0, false, R::Brotli11},
    {"structured.delimited.xz-9e.v1", "structured.delimited", 0, false, R::Xz9e},
    {"structured.delimited.zstd-19.v1", "structured.delimited", 0, false, R::Zstd19},
    {"structured.delimited.zstd-3.v1", "structured.delimited", 0, false, R::Zstd3},
    {"structured.delimited.zstd-9.v1", "structured.delimited", 0, false, R::Zstd9},
    {"structured.jsonl.xz-9e.v1", "structured.jsonl", 1, true, R::Xz9e},
    {"structured.jsonl.zstd-19.v1", "structured.jsonl", 0, false, R::Zstd19},
    {"structured.jsonl.zstd-3.v1", "structured.jsonl", 0, false, R::Zstd3},
    {"structured.jsonl.zstd-9.v1", "structured.jsonl", 0, false, R::Zstd9},
    {"structured.text-source.br-11.v1", "structured.text-source", 0, false, R::Brotli11},
    {"structured.text-source.xz-9e.v1", "structured.text-source", 0, false, R::Xz9e},
    {"structured.text-source.zstd-19.v1", "structured.text-source", 0, false, R::Zstd19},
    {"structured.text-source.zstd-3.v1", "structured.text-source", 0, false, R::Zstd3},
    {"structured.text-source.zstd-9.v1", "structured.text-source", 0, false, R::Zstd9},
}};

// Read by SolidTrace::admits for the Fast objective; must agree with the catalogue's allowlisted
// flags, which objectiveTriesRepresentation reads instead.
constexpr std::array<std::string_view, 4> kFastAllowlist{
    "solid.data-v1.xz-9e.v1", "structured.jsonl.xz-9e.v1", "solid.entries-v2.xz-9e.v1",
    "solid.entries-v2.br-11.v1"};

// The catalogue's own text for an id, so the ledger can keep it.
const SolidCandidateRow* catalogRow(std::string_view id) {
  // The comparator orders a row before a key, so lower_bound yields the first row whose id is not
  // less than `id`.
  auto row = std::lower_bound(kCatalog.begin(), kCatalog.end(), id,
                              [](const SolidCandidateRow& r, std::string_view key) { return r.id < key; });
  // The returned row points into the static catalogue, so its id outlives any caller's buffer.
  return row != kCatalog.end() && row->id == id ? &*row : nullptr;
}

bool endsWith(std::string_view text, std::string_view ending) {
  return text.size() >= ending.size() && text.substr(text.size() - ending.size()) == ending;
}

// Case-sensitive suffix match: "log.JSONL" does not count.
bool namedAsJsonLines(std::string_view path) { return endsWith(path, ".jsonl") || endsWith(path, ".ndjson"); }

}  // namespace

std::span<const SolidCandidateRow> solidCandidateCatalog() { return kCatalog; }

std::span<const std::string_view> fastAllowlist() { return kFastAllowlist; }

// Returns static literals. A zstd level outside the listed ones, such as 5, folds into
// "zstd-other.v1", and mcm level 16 gives "mcm-h6.v1".
std::string_view codecRecipeId(std::string_view codec, uint8_t level) {
  if (codec == "zstd") {
    switch (level) {
      case 1: return "zstd-1.v1";
      case 3: return "zstd-3.v1";
      case 9: return "zstd-9.v1";
      case 19: return "zstd-19.v1";
      case 20: return "zstd-20.v1";
      case 21: return "zstd-21.v1";
      case 22: return "zstd-22.v1";
      default: return "zstd-other.v1";
    }
  }
  if (codec == "xz") return "xz-9e.v1";
  if (codec == "br") return "br-11.v1";
  if (codec == "mcm") return level == 6 ? "mcm-m6.v1" : level == 16 ? "mcm-h6.v1" : "mcm-other.v1";
  return "codec-other.v1";
}

// Under Fast, a representation is tried only if some catalogue row of it is allowlisted:
// solid.data-v1, structured.jsonl and solid.entries-v2. The delimited, text-source and compact
// representations are never built.
bool objectiveTriesRepresentation(Objective objective, std::string_view representation) {
  switch (objective) {
    case Objective::Compact: return true;
    case Objective::Fast:
      return std::any_of(kCatalog.begin(), kCatalog.end(), [&](const SolidCandidateRow& row) {
        return row.allowlisted && row.representation == representation;
      });
    case Objective::Ultrafast: return false;
  }
  // Reached only by a value outside the enumerators.
  return false;
}

// "structured.jsonl" with "zstd-19.v1" is found in the catalogue and returns its text. An id with
// no catalogue row, such as "structured.jsonl.br-11.v1", is copied into ids_ so the view survives
// the local buffer.
Result<std::string_view> SolidTrace::candidateId(std::string_view representation, std::string_view recipe) {
  if (representation.size() + 1 + recipe.size() > kLongestCandidateId) return ErrorCode::NoSpaceLeft;
  std::array<char, kLongestCandidateId> text;
  std::copy(representation.begin(), representation.end(), text.begin());
  text[representation.size()] = '.';
  std::copy(recipe.begin(), recipe.end(), text.begin() + representation.size() + 1);
  const std::string_view id(text.data(), representation.size() + 1 + recipe.size());
  if (const SolidCandidateRow* row = catalogRow(id)) return row->id;
  return ids_.copy(id);
}

// Without a ledger, recording succeeds and does nothing.
Status SolidTrace::note(CandidateLedger::List list, std::string_view id) {
  if (ledger_ == nullptr) return {};
  return ledger_->add(list, id);
}

// For Fast, the length check with the prefix, dot and suffix tests demands an exact match of
// representation.recipe. "solid.entries-v2" with "xz-9e.v1" (25 bytes) matches, while
// "solid.entries-v2-compact" with the same recipe differs in length and does not.
bool SolidTrace::admits(std::string_view representation, std::string_view recipe) const {
  switch (objective_) {
    case Objective::Compact: return true;
    case Objective::Fast:
      return std::any_of(kFastAllowlist.begin(), kFastAllowlist.end(), [&](std::string_view id) {
        return id.size() == representation.size() + 1 + recipe.size() && id.starts_with(representation) &&
               id[representation.size()] == '.' && id.ends_with(recipe);
      });
    case Objective::Ultrafast: return false;
  }
  return false;
}

// The id is formed first, so an over-long id fails even when the recipe would be admitted; a
// refusal is recorded as skipped.
Result<bool> SolidTrace::admit(std::string_view representation, std::string_view recipe) {
  const std::string_view id = VEX_TRY(candidateId(representation, recipe));
  if (admits(representation, recipe)) return true;
  VEX_TRY(recordSkipped(id));
  return false;
}

// Unlike startedAhead, this calls traceCandidateStart, whose failure ends before the ledger is
// touched.
Status SolidTrace::start(std::string_view id) {
  VEX_TRY(traceCandidateStart());
  return note(CandidateLedger::List::Evaluated, id);
}

Status SolidTrace::startedAhead(std::string_view id) {
  tickProgressLiveness();
  return note(CandidateLedger::List::Evaluated, id);
}

// Only a strictly smaller size counts as an improvement, so a tie with the best so far is not
// listed as selected.
Result<bool> SolidTrace::recordResult(std::string_view id, uint64_t archiveSize) {
  const bool improved = archiveSize < bestArchiveSize_;
  if (improved) VEX_TRY(note(CandidateLedger::List::Selected, id));
  bestArchiveSize_ = std::min(bestArchiveSize_, archiveSize);
  ++productionOrder_;
  return improved;
}

Status SolidTrace::recordSkipped(std::string_view id) {
  VEX_TRY(note(CandidateLedger::List::Skipped, id));
  ++productionOrder_;
  return {};
}

// A memory shortage becomes a skip and is not counted as a failure. Any other error is counted;
// Cancelled always propagates, and the rest are swallowed only when dropsOnFailure is set, as the
// materialized search does for xz and brotli.
Status SolidTrace::settleFailure(std::string_view id, ErrorCode error, bool dropsOnFailure) {
  if (isResourceShortage(error)) return recordSkipped(id);
  recordFailed();
  if (error == ErrorCode::Cancelled || !dropsOnFailure) return error;
  return {};
}

// On a tie the incumbent stays. The candidate's buffers are reset either way, so a losing payload
// and manifest give their memory back.
void keepSmallerImage(SolidIncumbent& incumbent, SolidIncumbent&& candidate) {
  if (!incumbent.present || candidate.archiveSize < incumbent.archiveSize) {
    incumbent = std::move(candidate);
    incumbent.present = true;
  }
  candidate.payload.reset();
  candidate.manifest.reset();
}

// For example, a 200 MiB "a.jsonl" qualifies and a 200 MiB "a.txt" does not; past 512 MiB any file
// name qualifies.
bool isJsonlShortcutSource(bool solidRequested, const SourceEntry& entry) {
  if (!solidRequested || entry.kind != SourceKind::File) return false;
  return entry.size > kShortcutAnyFileBytes || (entry.size > kShortcutNamedFileBytes && namedAsJsonLines(entry.memberPath));
}

bool isJsonlShortcutSet(std::span<const SourceEntry> entries, uint64_t contentBytes) {
  if (entries.empty() || contentBytes <= kShortcutSetBytes) return false;
  if (std::any_of(entries.begin(), entries.end(), [](const SourceEntry& e) { return e.kind == SourceKind::Symlink; })) {
    return false;
  }
  uint64_t counted = 0;
  uint64_t matching = 0;
  uint64_t matchingBytes = 0;
  for (const SourceEntry& entry : entries) {
    if (entry.kind != SourceKind::File) continue;
    // One file above 128 MiB and up to 2 GiB settles the set at once, whatever its name.
    if (entry.size > kShortcutNamedFileBytes && entry.size <= kShortcutLargestMatch) return true;
    ++counted;
    if (namedAsJsonLines(entry.memberPath) && entry.size <= kShortcutLargestMatch) {
      ++matching;
      matchingBytes += entry.size;
    }
  }
  // Otherwise every file must be named as JSON lines. Three 50 MiB ".jsonl" files give
  // contentBytes 150 MiB, over 128 MiB, and matchingBytes 150 MiB, over 64 MiB, so the set
  // qualifies.
  return counted > 0 && matching == counted && matchingBytes > kShortcutMatchingBytes;
}

// The shortcut is checked first, so it wins even over content too large for any other strategy.
SolidStrategy chooseSolidStrategy(bool shortcutSet, uint64_t contentBytes) {
  if (shortcutSet) return SolidStrategy::JsonlShortcut;
  if (contentBytes > kSolidGroupInputLimit) return SolidStrategy::None;
  if (contentBytes > kMaterializedInputLimit) return SolidStrategy::GenericSpool;
  return SolidStrategy::Materialized;
}

}  // namespace vex

#include "solid/jsonl_shortcut_search.h"

#include <algorithm>

#include "pipeline/chunk_search.h"
#include "solid/canonical_xz.h"
#include "solid/solid_frame.h"
#include "solid/spool_candidate.h"
#include "solid/structured_jsonl_stream.h"
#include "codec/zstd_spool_stream.h"

namespace vex {
namespace {

constexpr std::string_view kRepresentation = "structured.jsonl";
constexpr std::string_view kStreamWord = "entries-v2";
constexpr std::string_view kFrameKind = "STRUCT_JSONL";

// The in-memory winner's payload, moved into a spool like every other
// strategy's result.
Result<SpoolIncumbent> spoolTheWinner(const SystemIo& io, SolidIncumbent&& winner) {
  SpoolIncumbent result;
  if (!winner.present) return result;
  result.payload = VEX_TRY(createSpoolFile(io, "structured-solid"));
  VEX_TRY(io.writeAll(result.payload.fd(), winner.payload.view()));
  result.payloadSize = winner.payload.size();
  winner.payload.reset();
  result.streamWord = winner.streamWord;
  result.frameKind = winner.frameKind;
  result.manifest = std::move(winner.manifest);
  result.manifestCodec = winner.manifestCodec;
  result.archiveSize = winner.archiveSize;
  result.present = true;
  return result;
}

class SpoolCandidates {
 public:
  SpoolCandidates(BudgetAllocator* budget, const SolidGroupInputs& inputs, SolidTrace& trace,
                  const JsonlStreamSpool& stream)
      : budget_(budget), inputs_(inputs), trace_(trace), stream_(stream) {}

  Status tryZstd(uint8_t level) {
    const std::string_view recipe = codecRecipeId("zstd", level);
    if (!VEX_TRY(trace_.admit(kRepresentation, recipe))) return {};
    const std::string_view id = VEX_TRY(trace_.candidateId(kRepresentation, recipe));
    VEX_TRY(trace_.start(id));
    auto payload = compressSpoolWithZstd(budget_, inputs_.io, stream_.file.fd(), level);
    if (!payload) return trace_.settleFailure(id, payload.error(), false);
    const SolidFrameForm form = solidFrameForm(SolidFrameCodec::Zstd, level);
    return offer(id, SpooledPayload{std::move(payload->file), payload->length, form});
  }

  Status tryXz() {
    const std::string_view recipe = codecRecipeId("xz", 0);
    if (!VEX_TRY(trace_.admit(kRepresentation, recipe))) return {};
    const std::string_view id = VEX_TRY(trace_.candidateId(kRepresentation, recipe));
    VEX_TRY(trace_.start(id));
    auto payload = encodeCanonicalXzSpool(budget_, inputs_.io, stream_.file.path());
    if (!payload) return trace_.settleFailure(id, payload.error(), true);
    const SolidFrameForm form = solidFrameForm(SolidFrameCodec::Xz, 0);
    return offer(id, SpooledPayload{std::move(payload->file), payload->length, form});
  }

  SpoolIncumbent& incumbent() { return incumbent_; }

 private:
  Status offer(std::string_view id, SpooledPayload payload) {
    const SolidCandidateStream described{kStreamWord, false, stream_.entriesLength, stream_.entriesDigest};
    return offerSpoolCandidate(budget_, inputs_, trace_, incumbent_, id, described, kFrameKind, std::move(payload));
  }

  BudgetAllocator* budget_;
  const SolidGroupInputs& inputs_;
  SolidTrace& trace_;
  const JsonlStreamSpool& stream_;
  SpoolIncumbent incumbent_;
};

// xz at preset 9e is slow on large streams: beyond 64 MiB only the
// "maximum" policy pays for it, and never beyond 256 MiB.
bool xzTakes(std::string_view policy, uint64_t entriesLength) {
  return entriesLength <= (policy == "maximum" ? uint64_t{268435456} : uint64_t{67108864});
}

Result<SpoolIncumbent> searchThroughSpools(BudgetAllocator* budget, const SolidGroupInputs& inputs,
                                           SolidTrace& trace, std::span<const uint8_t> levels,
                                           const JsonlSpoolLimits& limits) {
  auto written = writeStructuredJsonlSpool(budget, inputs.io, inputs.entries, inputs.profile, limits);
  if (!written && isCandidateResourceShortage(written.error())) {
    VEX_TRY(skipSpoolCandidates(trace, kRepresentation, levels));
    return SpoolIncumbent{};
  }
  if (!written) return written.error();
  if (!written->has_value()) return SpoolIncumbent{};
  const JsonlStreamSpool& stream = **written;

  SpoolCandidates candidates(budget, inputs, trace, stream);
  Status searched = [&]() -> Status {
    for (uint8_t level : levels) VEX_TRY(candidates.tryZstd(level));
    if (xzTakes(inputs.policy, stream.entriesLength)) VEX_TRY(candidates.tryXz());
    return {};
  }();
  if (!searched) {
    discardSpoolRecord(candidates.incumbent());
    return searched.error();
  }
  return std::move(candidates.incumbent());
}

bool holdsFileAbove(std::span<const SourceEntry> entries, uint64_t size) {
  return std::any_of(entries.begin(), entries.end(), [size](const SourceEntry& entry) {
    return entry.kind == SourceKind::File && entry.size > size;
  });
}

}  // namespace

Result<SpoolIncumbent> searchStructuredJsonlShortcutWith(BudgetAllocator* budget, const SolidGroupInputs& inputs,
                                                         SolidTrace& trace, const JsonlSpoolLimits& limits) {
  const std::span<const uint8_t> levels = policyZstdLevels(inputs.policy);
  VEX_TRY(checkSolidZstdLevels(levels));
  if (!holdsFileAbove(inputs.entries, limits.largestWholeFile)) {
    auto built = buildStructuredJsonlStream(budget, inputs.io, inputs.entries, inputs.profile);
    // Files that each fit but together do not take the spool road.
    if (!built && isCandidateResourceShortage(built.error())) {
      return searchThroughSpools(budget, inputs, trace, levels, limits);
    }
    if (!built) return built.error();
    if (!built->has_value()) return SpoolIncumbent{};
    SolidIncumbent winner =
        VEX_TRY(searchStructuredJsonlInMemory(budget, inputs, trace, std::move(**built)));
    return spoolTheWinner(inputs.io, std::move(winner));
  }
  return searchThroughSpools(budget, inputs, trace, levels, limits);
}

Result<SpoolIncumbent> searchStructuredJsonlShortcut(BudgetAllocator* budget, const SolidGroupInputs& inputs,
                                                     SolidTrace& trace) {
  return searchStructuredJsonlShortcutWith(budget, inputs, trace, JsonlSpoolLimits{});
}

}  // namespace vex

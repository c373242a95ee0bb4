#include "solid/generic_spool_search.h"

#include <algorithm>
#include <cstring>

#include "codec/zstd_spool.h"
#include "container/archive_format.h"
#include "container/solid_manifest_writer.h"
#include "core/file_digest.h"
#include "decode/text_sink.h"
#include "solid/canonical_xz.h"
#include "solid/solid_frame.h"
#include "solid/spool_candidate.h"

namespace vex {
namespace {

// xz at preset 9e is too slow for longer streams.
constexpr uint64_t kLargestXzStream = 134217728;

constexpr std::string_view kXzRecipe = "xz-9e.v1";

std::string_view representationOf(SolidStreamKind kind) {
  return kind == SolidStreamKind::Data ? "solid.data-v1" : "solid.entries-v2";
}

std::string_view spoolPurposeOf(SolidStreamKind kind) {
  return kind == SolidStreamKind::Data ? "solid-data-stream" : "solid-entry-stream";
}

class SpoolCandidates {
 public:
  SpoolCandidates(BudgetAllocator* budget, const SolidGroupInputs& inputs, SolidTrace& trace,
                  SpoolIncumbent& incumbent, const SolidStreamSpool& stream, SolidStreamKind kind)
      : budget_(budget),
        inputs_(inputs),
        trace_(trace),
        incumbent_(incumbent),
        stream_(stream),
        kind_(kind),
        representation_(representationOf(kind)) {}

  Status tryZstd(uint8_t level) {
    const SolidFrameForm form = solidFrameForm(SolidFrameCodec::Zstd, level);
    const std::string_view recipe = codecRecipeId(form.payloadCodec, form.level);
    if (!VEX_TRY(trace_.admit(representation_, recipe))) return {};
    const std::string_view id = VEX_TRY(trace_.candidateId(representation_, recipe));
    VEX_TRY(trace_.start(id));
    auto frame = compressSpoolToZstd(budget_, inputs_.io, stream_.file.fd(), stream_.length, level, "zstd-solid");
    if (!frame) return trace_.settleFailure(id, frame.error(), false);
    return offer(id, SpooledPayload{std::move(frame->file), frame->length, form});
  }

  Status tryXz() {
    if (stream_.length > kLargestXzStream) return {};
    if (!VEX_TRY(trace_.admit(representation_, kXzRecipe))) return {};
    const std::string_view id = VEX_TRY(trace_.candidateId(representation_, kXzRecipe));
    VEX_TRY(trace_.start(id));
    auto xz = encodeCanonicalXzSpool(budget_, inputs_.io, stream_.file.path());
    if (!xz) return trace_.settleFailure(id, xz.error(), true);
    return offer(id, SpooledPayload{std::move(xz->file), xz->length, solidFrameForm(SolidFrameCodec::Xz, 0)});
  }

 private:
  Status offer(std::string_view id, SpooledPayload payload) {
    const SolidCandidateStream described{solidStreamWord(kind_), kind_ == SolidStreamKind::Data, stream_.length,
                                         stream_.digest};
    const std::string_view frameKind = payload.form.frameKind;
    return offerSpoolCandidate(budget_, inputs_, trace_, incumbent_, id, described, frameKind, std::move(payload));
  }


  BudgetAllocator* budget_;
  const SolidGroupInputs& inputs_;
  SolidTrace& trace_;
  SpoolIncumbent& incumbent_;
  const SolidStreamSpool& stream_;
  SolidStreamKind kind_;
  std::string_view representation_;
};

}  // namespace

Result<SolidStreamSpool> writeSolidStreamSpool(BudgetAllocator* budget, const SolidGroupInputs& inputs,
                                               SolidStreamKind kind, std::string_view purpose) {
  SolidStreamSpool stream;
  stream.file = VEX_TRY(createSpoolFile(inputs.io, purpose));
  ContentSink sink(nullptr, &inputs.io, stream.file.fd());
  const SolidStreamFacts facts =
      VEX_TRY(writeSolidStream(inputs.io, budget, kind, inputs.entries, inputs.profile, sink));
  stream.length = facts.rawSize;
  VEX_TRY(hashFileSha256(inputs.io, stream.file.fd(), stream.length, stream.digest));
  // What the manifest will promise is what the file holds now.
  if (std::memcmp(stream.digest, facts.digest, kSha256Bytes) != 0) return ErrorCode::PayloadSpoolChanged;
  return stream;
}

Status searchSolidSpoolCandidates(BudgetAllocator* budget, const SolidGroupInputs& inputs, SolidTrace& trace,
                                  SpoolIncumbent& incumbent, const SolidStreamSpool& stream,
                                  SolidStreamKind kind, std::span<const uint8_t> levels) {
  VEX_TRY(checkSolidZstdLevels(levels));
  SpoolCandidates candidates(budget, inputs, trace, incumbent, stream, kind);
  for (uint8_t level : levels) VEX_TRY(candidates.tryZstd(level));
  return candidates.tryXz();
}

Result<SpoolIncumbent> searchGenericSpool(BudgetAllocator* budget, const SolidGroupInputs& inputs,
                                          SolidTrace& trace) {
  const std::span<const uint8_t> levels = policyZstdLevels(inputs.policy);
  VEX_TRY(checkSolidZstdLevels(levels));
  SpoolIncumbent incumbent;  // dropped, spool and all, on any error
  for (SolidStreamKind kind : {SolidStreamKind::Data, SolidStreamKind::Entries}) {
    if (!objectiveTriesRepresentation(trace.objective(), representationOf(kind))) continue;
    // The fast objective tries only xz, which takes no stream this long.
    if (trace.objective() == Objective::Fast && inputs.contentBytes > kLargestXzStream) continue;
    auto stream = writeSolidStreamSpool(budget, inputs, kind, spoolPurposeOf(kind));
    if (!stream && isCandidateResourceShortage(stream.error())) {
      VEX_TRY(skipSpoolCandidates(trace, representationOf(kind), levels));
      continue;
    }
    if (!stream) return stream.error();
    VEX_TRY(searchSolidSpoolCandidates(budget, inputs, trace, incumbent, *stream, kind, levels));
  }
  return incumbent;
}

}  // namespace vex

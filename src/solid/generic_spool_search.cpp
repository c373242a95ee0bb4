#include "solid/generic_spool_search.h"

#include <algorithm>
#include <cstring>

#include "container/archive_format.h"
#include "container/solid_manifest_writer.h"
#include "core/file_digest.h"
#include "decode/text_sink.h"
#include "solid/solid_frame.h"
#include "solid/spool_candidate_search.h"

namespace vex {
namespace {

// xz at preset 9e is too slow for longer streams.
constexpr uint64_t kLargestXzStream = 134217728;

std::string_view representationOf(SolidStreamKind kind) {
  return kind == SolidStreamKind::Data ? "solid.data-v1" : "solid.entries-v2";
}

std::string_view spoolPurposeOf(SolidStreamKind kind) {
  return kind == SolidStreamKind::Data ? "solid-data-stream" : "solid-entry-stream";
}

// What the candidates of a stream are told of it.
SpooledStream spooledOf(const SolidStreamSpool& stream, SolidStreamKind kind) {
  SpooledStream spooled;
  spooled.representation = representationOf(kind);
  spooled.file = &stream.file;
  spooled.length = stream.length;
  spooled.described =
      SolidCandidateStream{solidStreamWord(kind), kind == SolidStreamKind::Data, stream.length, stream.digest};
  return spooled;
}

void addStreamCandidates(SpoolCandidateSearch& search, const SolidStreamSpool& stream, SolidStreamKind kind,
                         std::span<const uint8_t> levels) {
  search.add(spooledOf(stream, kind), SpoolCompression::MappedZstd, levels, stream.length <= kLargestXzStream);
}

constexpr SolidStreamKind kStreamKinds[] = {SolidStreamKind::Data, SolidStreamKind::Entries};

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
  // Large: the candidates' records and the runner's threads.
  auto search = std::make_unique<SpoolCandidateSearch>(budget, inputs, trace);
  search->incumbent() = std::move(incumbent);
  addStreamCandidates(*search, stream, kind, levels);
  const Status decided = search->decideAll();
  incumbent = std::move(search->incumbent());
  return decided;
}

Result<SpoolIncumbent> searchGenericSpool(BudgetAllocator* budget, const SolidGroupInputs& inputs,
                                          SolidTrace& trace) {
  const std::span<const uint8_t> levels = policyZstdLevels(inputs.policy);
  VEX_TRY(checkSolidZstdLevels(levels));
  // Both streams are written before any candidate starts, so that the
  // candidates of both can run together; they are decided as a search of
  // the data stream's candidates, then the entry stream's, would decide
  // them. The streams outlive the search, whose candidates read them.
  enum class Written : uint8_t { NotTried, Skipped, Failed, Ready };
  Written written[2] = {Written::NotTried, Written::NotTried};
  SolidStreamSpool streams[2];
  ErrorCode failure = ErrorCode::None;
  for (size_t i = 0; i < 2 && failure == ErrorCode::None; ++i) {
    const SolidStreamKind kind = kStreamKinds[i];
    if (!objectiveTriesRepresentation(trace.objective(), representationOf(kind))) continue;
    // The fast objective tries only xz, which takes no stream this long.
    if (trace.objective() == Objective::Fast && inputs.contentBytes > kLargestXzStream) continue;
    auto stream = writeSolidStreamSpool(budget, inputs, kind, spoolPurposeOf(kind));
    if (stream) {
      streams[i] = std::move(*stream);
      written[i] = Written::Ready;
    } else if (isResourceShortage(stream.error())) {
      written[i] = Written::Skipped;
    } else {
      written[i] = Written::Failed;
      failure = stream.error();
    }
  }
  auto search = std::make_unique<SpoolCandidateSearch>(budget, inputs, trace);  // dropped, spools and all, on any error
  for (size_t i = 0; i < 2; ++i) {
    const SolidStreamKind kind = kStreamKinds[i];
    switch (written[i]) {
      case Written::NotTried: break;
      case Written::Ready: addStreamCandidates(*search, streams[i], kind, levels); break;
      case Written::Skipped:
        VEX_TRY(search->decideAll());
        VEX_TRY(skipSpoolCandidates(trace, representationOf(kind), levels));
        break;
      case Written::Failed:
        VEX_TRY(search->decideAll());
        return failure;
    }
  }
  VEX_TRY(search->decideAll());
  return std::move(search->incumbent());
}

}  // namespace vex

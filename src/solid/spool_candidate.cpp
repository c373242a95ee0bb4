/*
 * Turns a compressed spool payload into a candidate by building its manifest and estimating its
 * archive size, then keeps the smaller of it and the incumbent and records the result in the
 * trace. It also records as skipped the candidates of a stream that could not be produced, sending
 * each through the objective's gate first.
 */
#include "solid/spool_candidate.h"

#include "container/archive_format.h"
#include "container/solid_manifest_writer.h"

namespace vex {

Status offerSpoolCandidate(BudgetAllocator* budget, const SolidGroupInputs& inputs, SolidTrace& trace,
                           SpoolIncumbent& incumbent, std::string_view id, const SolidCandidateStream& described,
                           std::string_view frameKind, SpooledPayload payload) {
  const SolidManifestInputs manifestInputs = solidCandidateManifestInputs(
      inputs, described, payload.length, frameKind, payload.form.payloadCodec, payload.form.level);
  auto manifest = buildSolidManifest(budget, manifestInputs);
  // A manifest failure counts as a failed candidate, and the payload's spool goes with the
  // SpooledPayload argument.
  if (!manifest) {
    trace.recordFailed();
    return manifest.error();
  }
  SpoolIncumbent candidate;
  candidate.streamWord = described.streamWord;
  candidate.frameKind = frameKind;
  candidate.payload = std::move(payload.file);
  candidate.payloadSize = payload.length;
  candidate.archiveSize = estimateArchiveSize(payload.length, manifest->bytes.size());
  candidate.manifest = std::move(manifest->bytes);
  candidate.manifestCodec = manifest->codec;
  // Read before the move, since candidate is handed over to keepSmallerSpool.
  const uint64_t archiveSize = candidate.archiveSize;
  keepSmallerSpool(incumbent, std::move(candidate));
  VEX_TRY(trace.recordResult(id, archiveSize));
  return {};
}

Status skipSpoolCandidates(SolidTrace& trace, std::string_view representation, std::span<const uint8_t> levels) {
  auto skip = [&](std::string_view recipe) -> Status {
    // admit already records a refused candidate as skipped, so only admitted ones are recorded
    // here, and none is recorded twice.
    if (!VEX_TRY(trace.admit(representation, recipe))) return {};
    return trace.recordSkipped(VEX_TRY(trace.candidateId(representation, recipe)));
  };
  for (uint8_t level : levels) VEX_TRY(skip(codecRecipeId("zstd", level)));
  return skip(codecRecipeId("xz", 0));
}

}  // namespace vex

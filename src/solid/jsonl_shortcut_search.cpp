/*
 * Decides whether the structured.jsonl strategy takes the in-memory road or the spool road, and
 * returns a spool incumbent either way. The zstd levels are checked first. When no regular file
 * exceeds the whole-file limit, the container is built and searched in memory; a resource shortage
 * during that build sends the group to the spool road instead. On the spool road a
 * SpoolCandidateSearch decides among the candidates of the spooled container. A representation
 * that does not apply gives an empty incumbent, not an error.
 */
#include "solid/jsonl_shortcut_search.h"

#include <algorithm>

#include "pipeline/chunk_search.h"
#include "solid/solid_frame.h"
#include "solid/spool_candidate_search.h"
#include "solid/structured_jsonl_stream.h"

namespace vex {
namespace {

// The names under which the spooled stream is described to the search and skipped in the trace.
constexpr std::string_view kRepresentation = "structured.jsonl";
constexpr std::string_view kStreamWord = "entries-v2";
constexpr std::string_view kFrameKind = "STRUCT_JSONL";

// The in-memory winner's payload, moved into a spool like every other
// strategy's result.
Result<SpoolIncumbent> spoolTheWinner(const SystemIo& io, SolidIncumbent&& winner) {
  SpoolIncumbent result;
  // An absent winner passes through as an empty incumbent, and no spool is created for it.
  if (!winner.present) return result;
  result.payload = VEX_TRY(createSpoolFile(io, "structured-solid"));
  VEX_TRY(io.writeAll(result.payload.fd(), winner.payload.view()));
  result.payloadSize = winner.payload.size();
  // Releases the in-memory payload once the spool holds its bytes; the remaining fields only
  // describe it.
  winner.payload.reset();
  result.streamWord = winner.streamWord;
  result.frameKind = winner.frameKind;
  result.manifest = std::move(winner.manifest);
  result.manifestCodec = winner.manifestCodec;
  result.archiveSize = winner.archiveSize;
  result.present = true;
  return result;
}

// xz at preset 9e is slow on large streams: beyond 64 MiB only the
// "maximum" policy pays for it, and never beyond 256 MiB.
bool xzTakes(std::string_view policy, uint64_t entriesLength) {
  // For example, 100 MiB of entries allows xz under "maximum" (limit 256 MiB) but not under any
  // other policy (limit 64 MiB).
  return entriesLength <= (policy == "maximum" ? uint64_t{268435456} : uint64_t{67108864});
}

Result<SpoolIncumbent> searchThroughSpools(BudgetAllocator* budget, const SolidGroupInputs& inputs,
                                           SolidTrace& trace, std::span<const uint8_t> levels,
                                           const JsonlSpoolLimits& limits) {
  auto written = writeStructuredJsonlSpool(budget, inputs.io, inputs.entries, inputs.profile, limits);
  // A shortage while writing the spool is not an error: the levels are recorded as skipped in the
  // trace and the strategy yields nothing.
  if (!written && isResourceShortage(written.error())) {
    VEX_TRY(skipSpoolCandidates(trace, kRepresentation, levels));
    return SpoolIncumbent{};
  }
  if (!written) return written.error();
  // nullopt means the representation does not apply to these entries.
  if (!written->has_value()) return SpoolIncumbent{};
  const JsonlStreamSpool& stream = **written;

  SpooledStream spooled;
  spooled.representation = kRepresentation;
  spooled.file = &stream.file;
  spooled.length = stream.length;
  spooled.described = SolidCandidateStream{kStreamWord, false, stream.entriesLength, stream.entriesDigest};
  spooled.frameKind = kFrameKind;
  // Large: the candidates' records and the runner's threads. Gone before
  // the stream it reads.
  auto search = std::make_unique<SpoolCandidateSearch>(budget, inputs, trace);
  // The one spooled stream is offered to streaming zstd at the policy's levels, and to xz only
  // when xzTakes allows its size.
  search->add(spooled, SpoolCompression::StreamedZstd, levels, xzTakes(inputs.policy, stream.entriesLength));
  VEX_TRY(search->decideAll());
  return std::move(search->incumbent());
}

// True when any regular file is larger than `size`; entries of other kinds never count.
bool holdsFileAbove(std::span<const SourceEntry> entries, uint64_t size) {
  return std::any_of(entries.begin(), entries.end(), [size](const SourceEntry& entry) {
    return entry.kind == SourceKind::File && entry.size > size;
  });
}

}  // namespace

Result<SpoolIncumbent> searchStructuredJsonlShortcutWith(BudgetAllocator* budget, const SolidGroupInputs& inputs,
                                                         SolidTrace& trace, const JsonlSpoolLimits& limits) {
  const std::span<const uint8_t> levels = policyZstdLevels(inputs.policy);
  // Levels are validated before any source is read, so a bad policy fails the same way on either
  // road.
  VEX_TRY(checkSolidZstdLevels(levels));
  // The in-memory road is tried only when every file fits the whole-file limit.
  if (!holdsFileAbove(inputs.entries, limits.largestWholeFile)) {
    auto built = buildStructuredJsonlStream(budget, inputs.io, inputs.entries, inputs.profile);
    // Files that each fit but together do not take the spool road.
    if (!built && isResourceShortage(built.error())) {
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

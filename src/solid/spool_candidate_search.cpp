/*
 * Runs spooled-stream candidates, zstd at given levels and canonical xz, as budgeted jobs on
 * workers, and decides them one by one in the order they were added, whatever order they started
 * in. add creates each candidate and registers a slot with OrderedJobs; a worker job is registered
 * only when the candidate has a memory figure and the gate admits it. decideAll fixes the starting
 * order, starts what fits, and decides each candidate in turn. A decision gates the candidate,
 * runs it inline if it could not run ahead, and offers its payload to the incumbent.
 */
#include "solid/spool_candidate_search.h"

#include <algorithm>
#include <cassert>

#include "codec/zstd_spool.h"
#include "codec/zstd_spool_stream.h"
#include "solid/canonical_xz.h"
#include "solid/solid_frame.h"

namespace vex {

// One candidate and, once it has run, its payload.
class SpoolCandidateSearch::Candidate final : public BudgetedJob {
 public:
  // The form follows the compression, xz for CanonicalXz and zstd at zstdLevel otherwise, and the
  // recipe comes from the form, so it matches the ids the trace gates.
  Candidate(const SystemIo& systemIo, const SpooledStream& spooled, SpoolCompression how, uint8_t zstdLevel)
      : io(systemIo),
        stream(spooled),
        compression(how),
        form(solidFrameForm(how == SpoolCompression::CanonicalXz ? SolidFrameCodec::Xz : SolidFrameCodec::Zstd,
                            zstdLevel)),
        recipe(codecRecipeId(form.payloadCodec, form.level)) {}

  void run(BudgetAllocator* budget) override { payload = compress(budget); }

  // All that the compression charges once it has started.
  Result<uint64_t> memory() const {
    // An error here means no memory figure, which keeps the candidate off the workers.
    switch (compression) {
      case SpoolCompression::MappedZstd: return zstdSpoolFrameMemory(form.level, stream.length);
      case SpoolCompression::StreamedZstd: return zstdSpoolStreamMemory(form.level, stream.length);
      case SpoolCompression::CanonicalXz: break;
    }
    return canonicalXzSpoolMemory();
  }

  bool isXz() const { return compression == SpoolCompression::CanonicalXz; }
  // A stream that names its own frame kind overrides the codec's default.
  std::string_view frameKind() const { return stream.frameKind.empty() ? form.frameKind : stream.frameKind; }

  const SystemIo& io;
  const SpooledStream stream;
  const SpoolCompression compression;
  const SolidFrameForm form;
  const std::string_view recipe;
  bool onWorker = false;  // handed to the ordered jobs
  // Holds Unexpected until run() stores the compression's result; decide moves it out once the job
  // is done.
  Result<SpooledPayload> payload{ErrorCode::Unexpected};

 private:
  Result<SpooledPayload> compress(BudgetAllocator* budget) const {
    // The zstd arms read the spool through its descriptor; the xz arm opens it again by path.
    const int fd = stream.file->fd();
    switch (compression) {
      case SpoolCompression::MappedZstd: {
        ZstdSpoolFrame frame =
            VEX_TRY(compressSpoolToZstd(budget, io, fd, stream.length, form.level, "zstd-solid"));
        return SpooledPayload{std::move(frame.file), frame.length, form};
      }
      case SpoolCompression::StreamedZstd: {
        ZstdSpoolPayload frame = VEX_TRY(compressSpoolWithZstd(budget, io, fd, form.level));
        return SpooledPayload{std::move(frame.file), frame.length, form};
      }
      case SpoolCompression::CanonicalXz: break;
    }
    CanonicalXzSpool xz = VEX_TRY(encodeCanonicalXzSpool(budget, io, stream.file->path()));
    return SpooledPayload{std::move(xz.file), xz.length, form};
  }
};

SpoolCandidateSearch::SpoolCandidateSearch(BudgetAllocator* budget, const SolidGroupInputs& inputs,
                                           SolidTrace& trace)
    : budget_(budget),
      inputs_(inputs),
      trace_(trace),
      manifestMemory_(solidManifestMemoryBound(inputs)),
      // The candidates are alike but for their length: the one started
      // first is the one most likely done.
      jobs_(budget, inputs.io.cpuCount(), inputs.io.threadStackSize(), OrderedJobs::Reclaim::FirstStarted) {}

SpoolCandidateSearch::~SpoolCandidateSearch() = default;

void SpoolCandidateSearch::add(const SpooledStream& stream, SpoolCompression zstd, std::span<const uint8_t> levels,
                               bool withXz) {
  auto push = [&](SpoolCompression how, uint8_t level) {
    assert(count_ < kMaxCandidates);
    auto candidate = std::make_unique<Candidate>(inputs_.io, stream, how, level);
    const Result<uint64_t> memory = candidate->memory();
    // A candidate without a memory figure, or one the gate refuses, never runs ahead; a refused
    // one is later skipped in decide without running.
    candidate->onWorker = memory.ok() && trace_.admits(stream.representation, candidate->recipe);
    // A null job still takes a slot, so job indices stay aligned with candidates_; an unknown
    // memory figure is registered as 0.
    jobs_.add(candidate->onWorker ? candidate.get() : nullptr, memory.ok() ? *memory : 0);
    candidates_[count_++] = std::move(candidate);
  };
  for (uint8_t level : levels) push(zstd, level);
  if (withXz) push(SpoolCompression::CanonicalXz, 0);
}

Status SpoolCandidateSearch::decideAll() {
  // Starting order of the candidates added since the last call: xz first,
  // then zstd from the highest level; each recipe for every stream in the
  // order of the list.
  std::array<size_t, kMaxCandidates> order{};
  // Only candidates added since the last call are ordered, since earlier ones are already queued.
  const size_t first = ordered_;
  for (size_t i = first; i < count_; ++i) order[i - first] = i;
  // xz costs 256, above any uint8 zstd level, so it starts first. With levels 3 and 19 and xz, the
  // order is xz, 19, 3. stable_sort keeps the order of addition among equal costs.
  auto cost = [&](size_t i) { return candidates_[i]->isXz() ? 256 : int{candidates_[i]->form.level}; };
  std::stable_sort(order.begin(), order.begin() + (count_ - first),
                   [&](size_t a, size_t b) { return cost(a) > cost(b); });
  for (size_t i = 0; i < count_ - first; ++i) jobs_.startAfterOthers(order[i]);
  ordered_ = count_;

  jobs_.startWhatFits();
  while (decided_ < count_) {
    Status decided = decide(decided_);
    // Counted before the error check, so a candidate that fails is not decided again by a later
    // call.
    ++decided_;
    VEX_TRY(decided);
    // Each decision releases a slot, which may leave room for more jobs to start.
    jobs_.startWhatFits();
  }
  return {};
}

Status SpoolCandidateSearch::decide(size_t index) {
  Candidate& candidate = *candidates_[index];
  const std::string_view representation = candidate.stream.representation;
  // A refused candidate is already recorded as skipped by admit and is never run.
  if (!VEX_TRY(trace_.admit(representation, candidate.recipe))) return {};
  const std::string_view id = VEX_TRY(trace_.candidateId(representation, candidate.recipe));
  if (candidate.onWorker && jobs_.runToEnd(index)) {
    VEX_TRY(trace_.startedAhead(id));
  } else {
    // No room even alone, or no memory figure: here, at its turn, with the
    // room of a search of one candidate at a time.
    VEX_TRY(trace_.start(id));
    jobs_.waitForRoom(index, [] { return false; });
    candidate.run(budget_);
  }
  Result<SpooledPayload> payload = std::move(candidate.payload);
  jobs_.release(index);
  // xz candidates drop on failure; for zstd, only a shortage of memory or spool or a cancellation
  // is settled without ending the search this way.
  if (!payload) return trace_.settleFailure(id, payload.error(), candidate.isXz());
  // Waits for the manifest's memory before offerSpoolCandidate builds it.
  makeRoomForManifest(index);
  return offerSpoolCandidate(budget_, inputs_, trace_, incumbent_, id, candidate.stream.described,
                             candidate.frameKind(), std::move(*payload));
}

void SpoolCandidateSearch::makeRoomForManifest(size_t index) {
  // Without a budget there is no room to wait for.
  if (budget_ == nullptr) return;
  jobs_.waitForRoom(index, [&] {
    const uint64_t room = budget_->memoryRoom();
    // The wait lasts until free room reaches the manifest bound, capped at the room plus other
    // jobs' reservations: with 10 MiB free, 30 MiB reserved besides and a 20 MiB bound, it waits
    // for 20 MiB; with a 100 MiB bound, for 40 MiB.
    return room >= std::min(room + jobs_.reservedBesides(index), manifestMemory_);
  });
}

}  // namespace vex

#pragma once
// The candidates of the spool strategies, compressed concurrently on worker
// threads and decided one by one in the order of the candidate list.
//
// Every decision (which candidate starts, which one is skipped for want of
// memory, which one wins, what the trace and the ledger record) is taken on
// the calling thread on figures that only it changes, so the incumbent and
// every report are those of a search trying one candidate after the other,
// whatever the number of workers and however long each candidate takes:
// - each candidate reserves, before it starts, all that its compression
//   charges (for zstd the direct road's figure: context, mapped stream and
//   bound), and candidates start in a fixed order while their memory fits:
//   xz first, then zstd from the highest level, each recipe for every
//   stream before the next recipe, so the longest compressions run
//   together and begin soonest;
// - a candidate that cannot start even alone, or whose memory figure
//   cannot be had, runs at its turn on the calling thread once every other
//   candidate has ended, within the command budget, as a search of one at
//   a time would run it (the zstd candidate takes its measured road there
//   when the bound does not fit);
// - a candidate's manifest is built only once the room a search of one at
//   a time would have (or what a manifest can need) is free.
// The streams' spool files must stay open until the search is gone.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "core/budget_allocator.h"
#include "core/ordered_jobs.h"
#include "core/result.h"
#include "core/spool_file.h"
#include "solid/materialized_search.h"
#include "solid/solid_candidates.h"
#include "solid/spool_candidate.h"
#include "solid/spool_incumbent.h"

namespace vex {

// How a candidate compresses its stream: one zstd frame written through
// mappings, one zstd frame streamed with a content checksum (the JSON-lines
// container), or the canonical xz stream.
enum class SpoolCompression : uint8_t { MappedZstd, StreamedZstd, CanonicalXz };

// One spooled stream and what its candidates' manifests say of it.
struct SpooledStream {
  std::string_view representation;  // the candidates' class
  const SpoolFile* file = nullptr;   // open for the whole search
  uint64_t length = 0;
  SolidCandidateStream described;
  std::string_view frameKind;  // empty: the codec's plain solid frame
};

class SpoolCandidateSearch {
 public:
  static constexpr size_t kMaxCandidates = 16;

  SpoolCandidateSearch(BudgetAllocator* budget, const SolidGroupInputs& inputs, SolidTrace& trace);
  SpoolCandidateSearch(const SpoolCandidateSearch&) = delete;
  SpoolCandidateSearch& operator=(const SpoolCandidateSearch&) = delete;
  // Candidates still running are waited for; their spools go with them.
  ~SpoolCandidateSearch();

  // Appends the candidates of `stream` to the candidate list: a zstd frame
  // at each of `levels` (compressed as `zstd` says), then, when `withXz`,
  // the canonical xz stream. Nothing starts yet.
  void add(const SpooledStream& stream, SpoolCompression zstd, std::span<const uint8_t> levels, bool withXz);

  // Starts the candidates added since the last call, in their starting
  // order, as far as memory allows, and decides every candidate not yet
  // decided, in the order of the list: its
  // manifest built, the smaller of it and the incumbent kept, the result
  // recorded. A candidate whose memory or spool cannot be had is skipped;
  // an xz candidate that fails otherwise is dropped. Errors (the first in
  // the order of the list) end the search: Cancelled, a zstd failure other
  // than a shortage, the manifest builder's and the trace's errors.
  Status decideAll();

  SpoolIncumbent& incumbent() { return incumbent_; }

 private:
  class Candidate;

  Status decide(size_t index);
  void makeRoomForManifest(size_t index);

  BudgetAllocator* budget_;
  const SolidGroupInputs& inputs_;
  SolidTrace& trace_;
  uint64_t manifestMemory_;
  SpoolIncumbent incumbent_;
  // Declared before the jobs, whose runner joins its workers first.
  std::array<std::unique_ptr<Candidate>, kMaxCandidates> candidates_;
  size_t count_ = 0;
  size_t ordered_ = 0;  // candidates_ before this one have their place in the starting order
  size_t decided_ = 0;
  OrderedJobs jobs_;  // entry i is candidates_[i]'s compression
};

}  // namespace vex

#pragma once
// What the spool strategies do with each candidate once its payload lies in
// a spool: describe it by its manifest, offer it to the strategy's
// incumbent and record the result; and record the candidates of a stream
// that could not be had as skipped.
#include <cstdint>
#include <span>
#include <string_view>

#include "core/budget_allocator.h"
#include "core/result.h"
#include "core/spool_file.h"
#include "solid/materialized_search.h"
#include "solid/solid_candidates.h"
#include "solid/solid_frame.h"
#include "solid/spool_incumbent.h"

namespace vex {

// A compressed stream waiting for its manifest.
struct SpooledPayload {
  SpoolFile file;
  uint64_t length = 0;
  SolidFrameForm form;
};

// Builds the manifest of the payload, stored as `frameKind`, for the plain
// stream `described`; keeps the smaller of it and the incumbent and records
// the candidate `id`'s result. A manifest that cannot be built fails the
// candidate: its error is returned and the payload's spool dropped.
Status offerSpoolCandidate(BudgetAllocator* budget, const SolidGroupInputs& inputs, SolidTrace& trace,
                           SpoolIncumbent& incumbent, std::string_view id, const SolidCandidateStream& described,
                           std::string_view frameKind, SpooledPayload payload);

// Records as skipped each candidate of `representation` that the objective
// would have tried: a zstd frame at each of `levels`, then xz.
Status skipSpoolCandidates(SolidTrace& trace, std::string_view representation, std::span<const uint8_t> levels);

}  // namespace vex

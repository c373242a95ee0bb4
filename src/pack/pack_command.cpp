/*
 * Runs the pack command: it works out the governed memory budget, builds a budget allocator from
 * it and the spool limit, and runs the pack pipeline with a copy of the options whose memory limit
 * is the governed one. Publication progress goes into the caller's commit states when given,
 * otherwise into a local set, and is copied into a successful result.
 */
#include "pack/pack_command.h"

#include <algorithm>

#include "core/member_name_bytes.h"
#include "pack/pack_pipeline.h"
#include "pipeline/execution_plan.h"
#include "pipeline/resource_probe.h"

namespace vex {
namespace {

// The governed memory budget: on the worker-pool road the host's envelope
// may lower the limit; on the search road the limit stands as given.
Result<uint64_t> governedBudget(const PackOptions& options) {
  // Without a level (the search road), no resources are probed.
  if (!options.level) return options.memoryLimit;
  ResourceProbe probe = probeResources();
  std::optional<uint64_t> explicitLimit;
  // Only a limit set explicitly, and not as auto, is handed to the envelope.
  if (options.memoryExplicit && !options.memoryAuto) explicitLimit = options.memoryLimit;
  ResourceEnvelope envelope = VEX_TRY(deriveResourceEnvelope(probe, explicitLimit));
  // Taking the minimum lets the envelope lower the requested limit but never raise it.
  return std::min(envelope.memoryBytes, options.memoryLimit);
}

}  // namespace

Result<PackResult> packCommand(const SystemIo& io, std::string_view sourcePath, std::string_view archivePath,
                               const PackOptions& options) {
  // The member name byte counter starts from zero for each run.
  MemberNameBytes = 0;
  CommitStates localStates;
  CommitStates& states = options.commitStates ? *options.commitStates : localStates;

  uint64_t budgetBytes = VEX_TRY(governedBudget(options));
  // A zero budget or spool limit is refused before any allocator is built.
  if (budgetBytes == 0) return ErrorCode::InvalidMemoryLimit;
  if (options.spoolLimit == 0) return ErrorCode::InvalidSpoolLimit;
  BudgetAllocator budget(budgetBytes, options.spoolLimit);

  PackOptions governed = options;
  governed.memoryLimit = budgetBytes;
  auto result = runPackPipeline(io, budget, sourcePath, archivePath, governed, states);
  if (!result) return budget.reportedError(result.error());
  result->states = states;
  return result;
}

}  // namespace vex

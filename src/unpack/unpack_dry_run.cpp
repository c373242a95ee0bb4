/*
 * Answers what an unpack would do without writing anything. planUnpack reads the archive's
 * inspection under a budget that is released before the next step. It then tests the whole archive
 * and probes the destination. Last, under a fresh budget, it loads the selected member table and
 * counts the parent directories the selection would need made. The first failure returns at once;
 * a failure in a budgeted step goes through the reportedError of the budget that charged it.
 */
#include "unpack/unpack_dry_run.h"

#include <algorithm>
#include <string_view>

#include "container/manifest_tree.h"
#include "core/arena.h"
#include "core/budget_array.h"

#include "read/inspect_command.h"
#include "read/member_table.h"
#include "read/test_command.h"
#include "unpack/unpack_command.h"

namespace vex {
namespace {

// Distinct directories the selected members lie in that the selection does
// not itself contain: what an unpack would have to create for them. Both
// lists are sorted arrays charged to the budget.
Result<uint64_t> requiredParentDirectories(BudgetAllocator* budget, std::span<const MemberEntry> members) {
  BudgetArray<std::string_view> selected(budget);
  BudgetArray<std::string_view> parents(budget);
  if (!selected.reserve(members.size())) return ErrorCode::OutOfMemory;
  for (const MemberEntry& member : members) {
    if (!selected.push(member.path)) return ErrorCode::OutOfMemory;
    // Each slash ends one ancestor, so "a/b/c" pushes "a" and then "a/b".
    for (size_t slash = member.path.find('/'); slash != std::string_view::npos;
         slash = member.path.find('/', slash + 1)) {
      if (!parents.push(member.path.substr(0, slash))) return ErrorCode::OutOfMemory;
    }
  }
  // Sorted so that binary_search below can tell whether a parent is itself a selected member.
  std::sort(selected.data(), selected.data() + selected.size());
  std::sort(parents.data(), parents.data() + parents.size());
  // Members that share a parent push it more than once; unique leaves one copy of each, and the
  // count stops at end.
  const std::string_view* end = std::unique(parents.data(), parents.data() + parents.size());
  uint64_t count = 0;
  for (const std::string_view* parent = parents.data(); parent != end; ++parent) {
    // Example: the selected members "a" and "a/b/c" give the parents "a" and "a/b"; "a" is
    // selected, so only "a/b" counts, giving 1.
    count += !std::binary_search(selected.data(), selected.data() + selected.size(), *parent);
  }
  return count;
}

}  // namespace

Result<UnpackPlan> planUnpack(const SystemIo& io, std::string_view archivePath, std::string_view destinationPath,
                              bool overwrite, const ReadOptions& options) {
  if (options.memoryLimit == 0) return ErrorCode::InvalidMemoryLimit;
  if (options.spoolLimit == 0) return ErrorCode::InvalidSpoolLimit;
  InspectionReport inspection;
  {
    // The scope releases this budget before the test and the member table take their own.
    BudgetAllocator inspectionBudget(options.memoryLimit, options.spoolLimit);
    Result<InspectionReport> read = readInspection(&inspectionBudget, io, archivePath);
    if (!read) return inspectionBudget.reportedError(read.error());
    inspection = std::move(*read);
  }
  // A missing decoder fails before the full test runs.
  if (!inspection.decoderReady) return ErrorCode::DecoderUnavailable;
  TestReport test = VEX_TRY(testArchive(io, archivePath, options));
  DestinationState destination = VEX_TRY(probeDestination(io, destinationPath));
  BudgetAllocator budget(options.memoryLimit, options.spoolLimit);
  Result<MemberListing> loaded =
      loadMemberTable(&budget, io, archivePath, options.entryLimit, memberSelectionFrom(options));
  if (!loaded) return budget.reportedError(loaded.error());
  MemberListing listing = std::move(*loaded);
  Result<uint64_t> parents = requiredParentDirectories(&budget, listing.entries());
  if (!parents) return budget.reportedError(parents.error());
  MetadataProfile profile = VEX_TRY(parseMetadataProfile(options.metadataProfile));

  UnpackPlan plan;
  plan.archivePath = archivePath;
  plan.destinationPath = destinationPath;
  plan.destinationState = destination;
  plan.storage = inspection.storage;
  // chunks and fileBytes come from the test; files comes from the inspection.
  plan.chunks = test.chunks;
  plan.files = inspection.files;
  plan.fileBytes = test.fileBytes;
  plan.profile = profile;
  plan.membersTotal = listing.membersTotal;
  plan.selectedMembers = listing.selectedMembers;
  plan.selectedFileBytes = listing.selectedFileBytes;
  plan.requiredParentDirectories = *parents;
  plan.overwrite = overwrite;
  plan.selectionApplied = options.namesMembers();
  plan.memberTableRequiresDecode = listing.memberTableRequiresDecode;
  return plan;
}

}  // namespace vex

#include "unpack/unpack_dry_run.h"

#include <string_view>
#include <unordered_set>

#include "read/inspect_command.h"
#include "read/member_table.h"
#include "read/test_command.h"
#include "unpack/unpack_command.h"

namespace vex {
namespace {

// Distinct directories the selected members lie in that the selection does
// not itself contain: what an unpack would have to create for them.
uint64_t requiredParentDirectories(std::span<const MemberEntry> members) {
  std::unordered_set<std::string_view> selected;
  selected.reserve(members.size());
  for (const MemberEntry& member : members) selected.insert(member.path);
  std::unordered_set<std::string_view> parents;
  for (const MemberEntry& member : members) {
    for (size_t slash = member.path.find('/'); slash != std::string_view::npos;
         slash = member.path.find('/', slash + 1)) {
      std::string_view prefix = member.path.substr(0, slash);
      if (!selected.contains(prefix)) parents.insert(prefix);
    }
  }
  return parents.size();
}

}  // namespace

Result<UnpackPlan> planUnpack(const SystemIo& io, std::string_view archivePath, std::string_view destinationPath,
                              bool overwrite, const ReadOptions& options) {
  InspectionReport inspection = VEX_TRY(readInspection(nullptr, io, archivePath));
  if (!inspection.decoderReady) return ErrorCode::DecoderUnavailable;
  TestReport test = VEX_TRY(testArchive(io, archivePath, options));
  DestinationState destination = VEX_TRY(probeDestination(io, destinationPath));
  if (options.memoryLimit == 0) return ErrorCode::InvalidMemoryLimit;
  if (options.spoolLimit == 0) return ErrorCode::InvalidSpoolLimit;
  BudgetAllocator budget(options.memoryLimit, options.spoolLimit);
  MemberListing listing =
      VEX_TRY(loadMemberTable(&budget, io, archivePath, options.entryLimit, memberSelectionFrom(options)));
  uint64_t parents = requiredParentDirectories(listing.entries());
  MetadataProfile profile = VEX_TRY(parseMetadataProfile(options.metadataProfile));

  UnpackPlan plan;
  plan.archivePath = archivePath;
  plan.destinationPath = destinationPath;
  plan.destinationState = destination;
  plan.storage = inspection.storage;
  plan.chunks = test.chunks;
  plan.files = inspection.files;
  plan.fileBytes = test.fileBytes;
  plan.profile = profile;
  plan.membersTotal = listing.membersTotal;
  plan.selectedMembers = listing.selectedMembers;
  plan.selectedFileBytes = listing.selectedFileBytes;
  plan.requiredParentDirectories = parents;
  plan.overwrite = overwrite;
  plan.selectionApplied = selectionRequested(options);
  plan.memberTableRequiresDecode = listing.memberTableRequiresDecode;
  return plan;
}

}  // namespace vex

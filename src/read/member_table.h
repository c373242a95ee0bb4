#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "core/budget_allocator.h"
#include "core/json_value.h"
#include "core/result.h"
#include "core/system_io.h"
#include "read/member_entry.h"
#include "read/member_selection.h"

namespace vex {

inline constexpr uint8_t kPayloadIntegrityNotChecked = 0;
inline constexpr uint8_t kArchiveAuthenticationNotApplicable = 0;
inline constexpr uint8_t kArchiveAuthenticationVerified = 1;

// The sorted, selected member table of one archive with the counts and flags
// its reports print. Movable, not copyable; everything it points to lives in
// `members` (and so in the budget it was built with).
struct MemberListing {
  // The budget the table was built on, when the listing owns it (the list
  // command's); declared first so that it outlives the members.
  std::unique_ptr<BudgetAllocator> ownedBudget;
  std::string_view archive;  // as the caller gave it, not copied
  std::string_view storage;  // "chunked" or "solid"
  uint64_t selectedMembers = 0;
  uint64_t selectedFileBytes = 0;  // sizes of the selected members that have one
  MemberList members;              // the selected members, sorted by path
  uint64_t membersTotal = 0;       // members before selection
  bool ok = true;
  bool listingComplete = true;
  uint8_t payloadIntegrity = kPayloadIntegrityNotChecked;
  uint8_t archiveAuthentication = kArchiveAuthenticationNotApplicable;
  bool cleanupResidual = false;  // the encrypted list's private workspace could not be removed
  bool cleanupPresent = false;   // the cleanup fields are reported (encrypted list)
  bool memberTableRequiresDecode = false;  // the members came from the decoded payload

  std::span<const MemberEntry> entries() const { return members.entries(); }
};

// The one road from an archive file to its members, for list, unpack and its
// dry run: opens the archive, loads the manifest, builds the members, sorts
// them by path (unsigned bytes, a proper prefix first), refuses two equal
// paths (DuplicateOutputPath), applies the selection and sums the selected
// sizes. `budget` pays for the listing (and the spool of decoding roads); it
// may be null for the plain heap. The ManifestProfileFlags hold the archive's
// profile during the call and their earlier values after it, whatever the
// outcome. Errors: those of openArchive and loadManifest, ExpectedObject,
// UnsupportedStorage, EntryLimitExceeded (the manifest's count or the members
// built above `entryLimit`), MissingSolidDescriptor, ExpectedString,
// UnsupportedSolidStream, OperationUnsupported (members that only a decoded
// solid payload holds), those of the member readers and of selectMembers,
// FileSizeMismatch (the selected sizes overflow), OutOfMemory.
Result<MemberListing> loadMemberTable(BudgetAllocator* budget, const SystemIo& io, std::string_view archivePath,
                                      uint64_t entryLimit, const MemberSelection& selection);

// The same from a manifest already loaded from `archivePath` (with any
// ManifestParts: the member table reads no "chunks"): every step after
// loading.
Result<MemberListing> buildMemberTable(BudgetAllocator* budget, const SystemIo& io, std::string_view archivePath,
                                       const JsonValue& root, uint64_t entryLimit, const MemberSelection& selection);

// The manifest's "storage": "chunked" (also when absent or not a string) or
// "solid", as the program's own words; UnsupportedStorage for any other.
Result<std::string_view> manifestStorageWord(const JsonValue& root);

// Sorts members by path; DuplicateOutputPath when two paths are equal.
Status sortMembersByPath(MemberList& members);

}  // namespace vex

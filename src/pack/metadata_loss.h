#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/budget_allocator.h"
#include "core/result.h"
#include "pack/pack_options.h"
#include "pipeline/source_entry.h"

namespace vex {

// Entries that would lose each kind of metadata the archive cannot carry;
// an entry counts once per kind.
struct MetadataLossCounts {
  uint64_t acl = 0;
  uint64_t xattr = 0;
  uint64_t capability = 0;
  uint64_t specialModeBits = 0;
};

// What llistxattr answered: the length of the names, or the errno.
struct AttributeListing {
  size_t length = 0;
  int errorNumber = 0;
};

// Lists the extended-attribute names of a path without following a final
// link (a zero size asks for the needed size). Replaceable so tests can
// stage the answers of file systems they do not have.
struct AttributeNameLister {
  AttributeListing (*list)(void* context, const char* path, char* buffer, size_t size);
  void* context;
};

// The platform's llistxattr.
AttributeNameLister posixAttributeNameLister();

// Finds, for every entry, the metadata that packing would drop (ACLs, file
// capabilities, other extended attributes, set-user-ID, set-group-ID and
// sticky bits). A kind present without consent fails with
// MetadataLossRejected; an entry that vanished with SourceChangedDuringPack;
// a listing that fails otherwise with MetadataInspectionFailed (these two
// are recorded for the entry; the refusal names none). A large
// list is inspected in shares on up to `threads` threads (the lister must
// then allow calls from several at once); the answer is the one a single
// pass in entry order gives.
Result<MetadataLossCounts> inspectMetadataLoss(BudgetAllocator* budget, std::span<const SourceEntry> entries,
                                               const MetadataLossConsent& consent,
                                               AttributeNameLister lister = posixAttributeNameLister(),
                                               uint32_t threads = 1);

// Bytes of the regular files and counts by kind.
struct SourceTotals {
  uint64_t rawBytes = 0;
  uint64_t files = 0;
  uint64_t dirs = 0;
  uint64_t symlinks = 0;
};

// UnsupportedSourceEntry for a kind code other than 0, 1 and 3; Overflow
// when the sizes add up beyond u64.
Result<SourceTotals> countSourceTotals(std::span<const SourceEntry> entries);

}  // namespace vex

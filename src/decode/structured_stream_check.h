#pragma once
// A structured container walked from a spool file against its solid
// descriptor, for the test engine and the unpack command alike: every
// member goes through the EntryValidator, and the "VSOL2" stream the
// container stands for is fed to a digest field by field as it is met,
// never built. That stream may not pass "raw_size" while it is walked (nor,
// without "raw_size", what a plain solid stream of the descriptor's counts
// could hold: undeclaredSolidStreamCap), so that a small hostile frame
// cannot fill the disk or take the time of a huge text; at the end it must
// be exactly "raw_size" long and match "raw_sha256".
#include <cstdint>
#include <optional>

#include "core/budget_allocator.h"
#include "core/json_value.h"
#include "core/result.h"
#include "decode/entry_validator.h"
#include "decode/solid_cursor.h"
#include "decode/stream_digest.h"
#include "decode/structured_container.h"
#include "decode/text_sink.h"

namespace vex {

class CheckedStructuredWalk {
 public:
  // At most `entryLimit` entries, whatever the descriptor declares.
  CheckedStructuredWalk(BudgetAllocator* budget, const JsonValue& solid, uint64_t entryLimit);

  // Reads the magic and the count (the errors of StructuredWalk::open,
  // SpoolBudgetExceeded for descriptor counts past any bound); first of all.
  Status open(SolidCursor& cursor, const StructuredFormat& format);

  uint64_t count() const { return walk_->count(); }

  // The next entry, admitted by the validator (EntryLimitExceeded, the errors
  // of checkArchivePath, NameBytesExceeded, InvalidUtf8Path, DuplicateOutputPath,
  // UnsupportedBinaryManifestEntry) with its header digested. A stream that
  // would pass "raw_size" with this entry's content fails with
  // SolidStreamSizeMismatch before any of it is decoded (StreamTooLong past
  // the bound of a descriptor without "raw_size").
  Result<StructuredEntry> next();

  // A file's content, decoded where it is a frame, fed to the digest and
  // handed to `output` when there is one (StructuredWalk::passContent).
  Status passContent(const StructuredEntry& entry, TextSink* output = nullptr);

  // After the last entry: TrailingSolidBytes, the link rules, then
  // SolidStreamSizeMismatch and the digest rule (checkSolidStreamDigest).
  Status finish();

 private:
  BudgetAllocator* budget_;
  std::optional<StructuredWalk> walk_;
  EntryValidator validator_;
  const JsonValue* solid_;
  std::optional<uint64_t> rawSize_;
  StreamBound bound_;
  StreamDigest digest_;
};

}  // namespace vex

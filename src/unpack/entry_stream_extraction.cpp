/*
 * Adapts the entry-stream walk to a member writer. EntryExtraction is the visitor the walk calls
 * once per entry, and it sends each admitted member to the writer by kind. extractEntryStream
 * scans the whole stream, walks it with that visitor, then lets the writer finish and report its
 * counts.
 */
#include "unpack/entry_stream_extraction.h"

#include "container/member_links.h"
#include "decode/entry_stream.h"
#include "decode/entry_stream_walk.h"
#include "unpack/member_placement.h"

namespace vex {
namespace {

class EntryExtraction final : public EntryVisitor {
 public:
  explicit EntryExtraction(SolidMemberWriter& writer) : writer_(writer) {}

  Status visit(const StreamEntry& entry, SolidCursor& cursor) override {
    if (!VEX_TRY(admitMember(entry.path))) {
      // A skipped file's data still sits at the cursor, so skipping its size leaves the cursor on
      // the next entry. Directories and links carry no data to pass over.
      return entry.kind == kMemberKindFile ? cursor.skip(entry.size) : Status{};
    }
    switch (entry.kind) {
      case kMemberKindDirectory: return writer_.directory(entry.path, entry.mode, entry.mtimeNs);
      case kMemberKindFile: return writer_.file(entry.path, cursor, entry.size, entry.mode, entry.mtimeNs);
      default: return writer_.link(entry.path, entry.linkTarget, entry.mtimeNs, false);
    }
  }

 private:
  SolidMemberWriter& writer_;
};

}  // namespace

Result<ExtractionCounts> extractEntryStream(BudgetAllocator& budget, SolidCursor& cursor, const JsonValue& solid,
                                            uint64_t entryLimit, SolidMemberWriter& writer) {
  // The whole stream is scanned before the first member is written, so a
  // stream that breaks the rules the scan knows writes nothing.
  VEX_TRY(scanSolidEntries(&budget, cursor, entryLimit));
  EntryExtraction extraction(writer);
  VEX_TRY(walkEntryStream(&budget, cursor, solid, entryLimit, extraction));
  return writer.finish();
}

}  // namespace vex

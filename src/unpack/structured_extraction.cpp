/*
 * Writes the members of a structured container in the order a CheckedStructuredWalk yields them.
 * Each selected directory goes to SolidMemberWriter directly. For a selected file, the writer gets
 * a WalkedContent, which pulls that entry's content from the walk through a MemberFileSink into
 * the output file when the writer asks for it. The content of an unselected file is still passed
 * through the walk, without a sink. The walk is finished before the writer, so the payload check
 * is complete before writer.finish runs.
 */
#include "unpack/structured_extraction.h"

#include "core/cancel.h"
#include "core/progress_hooks.h"
#include "decode/structured_stream_check.h"
#include "unpack/member_placement.h"
#include "unpack/solid_member_writer.h"

namespace vex {
namespace {

// A member file's content as the walk hands it on, written to its output
// file; a termination signal ends it between two pieces, and stored bytes
// count as progress (decoded text does not: the member counted already).
class MemberFileSink final : public TextSink {
 public:
  MemberFileSink(const SystemIo& io, const MemberFile& file, bool progress)
      : io_(io), file_(file), progress_(progress) {}
  // The cancellation check comes before each piece is written, so a signal can stop the file
  // between two pieces but never in the middle of one.
  Status append(std::string_view text) override {
    VEX_TRY(pollCancellation());
    VEX_TRY(writeMemberBytes(io_, file_, text));
    if (progress_) addProgress(text.size(), 0);
    return {};
  }

 private:
  const SystemIo& io_;
  const MemberFile& file_;
  bool progress_;
};

class WalkedContent final : public MemberContent {
 public:
  WalkedContent(const SystemIo& io, CheckedStructuredWalk& walk, const StructuredEntry& entry)
      : io_(io), walk_(walk), entry_(entry) {}
  Status writeTo(const MemberFile& file) override {
    // Progress counts only the bytes of raw file entries; decoded text was already counted with
    // its member.
    MemberFileSink sink(io_, file, entry_.kind == kStructuredRawFile);
    return walk_.passContent(entry_, &sink);
  }

 private:
  const SystemIo& io_;
  CheckedStructuredWalk& walk_;
  const StructuredEntry& entry_;
};

}  // namespace

Result<ExtractionCounts> extractStructuredStream(BudgetAllocator& budget, const SystemIo& io, SolidCursor& cursor,
                                                 const JsonValue& solid, const StructuredFormat& format,
                                                 std::string_view rootPath, bool overwrite, uint64_t entryLimit) {
  SolidMemberWriter writer(budget, io, rootPath, overwrite);
  CheckedStructuredWalk walk(&budget, solid, entryLimit);
  VEX_TRY(walk.open(cursor, format));
  // walk.next advances the same stream that passContent reads, so each entry's content must be
  // consumed before the loop asks for the next entry.
  for (uint64_t index = 0; index < walk.count(); ++index) {
    const StructuredEntry entry = VEX_TRY(walk.next());
    const bool admitted = VEX_TRY(admitMember(entry.path));
    if (entry.kind == kStructuredDirectory) {
      if (admitted) VEX_TRY(writer.directory(entry.path, entry.mode, entry.mtime));
    } else if (admitted) {
      WalkedContent content(io, walk, entry);
      VEX_TRY(writer.file(entry.path, entry.size, entry.mode, entry.mtime, content));
    } else {
      // Skipped content is still decoded here, so the payload check and digest cover every entry.
      VEX_TRY(walk.passContent(entry));
    }
  }
  VEX_TRY(walk.finish());
  return writer.finish();
}

}  // namespace vex

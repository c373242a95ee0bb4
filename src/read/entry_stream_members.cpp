/*
 * Turns a decoded solid stream into member-table entries for three layouts: an entry stream, a
 * structured container walked by StructuredWalk, and a compact stream holding one directory and
 * one file. Each function reads headers through the one SolidCursor, steps over content bytes with
 * skip, and hands every member to appendMemberEntry. A MemberNameBytesPass is held for the whole
 * call while addMemberNameBytes charges each path's length, so NameBytesExceeded counts only this
 * stream's names.
 */
#include "read/entry_stream_members.h"

#include "container/member_links.h"
#include "container/member_parents.h"
#include "core/cancel.h"
#include "core/member_name_bytes.h"
#include "core/progress_hooks.h"
#include "decode/entry_stream.h"

namespace vex {

Status collectEntryStreamMembers(SolidCursor& cursor, MemberList& members, uint64_t entryLimit) {
  BudgetAllocator* budget = members.budget();
  MemberNameBytesPass nameBytes;
  // The entry limit is applied by this scan before anything is appended, which is why the loop
  // below has no limit check of its own.
  VEX_TRY(scanSolidEntries(budget, cursor, entryLimit));
  VEX_TRY(readStreamMagic(cursor, kEntriesStreamMagic));
  const uint64_t count = VEX_TRY(cursor.readVarint());
  // Both buffers are allocated once from the budget and refilled for every entry.
  BudgetBuffer path(budget);
  BudgetBuffer target(budget);
  for (uint64_t index = 0; index < count; ++index) {
    VEX_TRY(pollCancellation());
    addProgress(0, 1);
    const uint8_t kind = VEX_TRY(cursor.readByte());
    VEX_TRY(readEntryPath(cursor, path));
    VEX_TRY(addMemberNameBytes(path.size()));
    const uint64_t mode = VEX_TRY(cursor.readVarint());
    const uint64_t mtime = VEX_TRY(cursor.readVarint());
    const EntryBody body = VEX_TRY(readEntryBody(cursor, kind, target));
    std::optional<uint64_t> size;
    std::optional<std::string_view> linkTarget;
    // Only files carry content bytes to skip; a symlink keeps its target, and any other kind
    // leaves both size and target empty.
    if (kind == kMemberKindFile) {
      VEX_TRY(cursor.skip(body.size));
      size = body.size;
    } else if (kind == kMemberKindSymlink) {
      linkTarget = body.linkTarget;
    }
    VEX_TRY(appendMemberEntry(members, path.view(), kind, mode, mtime, size, linkTarget));
  }
  // Bytes after the last counted entry are an error rather than ignored.
  if (!cursor.atEnd()) return ErrorCode::TrailingSolidBytes;
  return {};
}

Status collectStructuredMembers(SolidCursor& cursor, MemberList& members, const StructuredFormat& format,
                                uint64_t entryLimit) {
  MemberNameBytesPass nameBytes;
  StructuredWalk walk = VEX_TRY(StructuredWalk::open(members.budget(), cursor, format));
  MemberParents parents(budgetBlockSource(members.budget()));
  for (uint64_t index = 0; index < walk.count(); ++index) {
    VEX_TRY(pollCancellation());
    // Checked before the entry is read, so with a limit of 2, indexes 0 and 1 pass and a third
    // entry fails at once.
    if (index == entryLimit) return ErrorCode::EntryLimitExceeded;
    addProgress(0, 1);
    const StructuredEntry entry = VEX_TRY(walk.next());
    VEX_TRY(addMemberNameBytes(entry.path.size()));
    // The payload is stepped over before the member is appended, so a short or mismatched payload
    // fails before it reaches the table.
    VEX_TRY(walk.skipPayload(entry));
    if (entry.kind == kStructuredDirectory) {
      VEX_TRY(appendMemberEntry(members, entry.path, kMemberKindDirectory, entry.mode, entry.mtime, std::nullopt,
                                std::nullopt));
    } else {
      VEX_TRY(appendMemberEntry(members, entry.path, kMemberKindFile, entry.mode, entry.mtime, entry.size,
                                std::nullopt));
    }
    // Uses the path as the table stored it; markFile then flags it as a file so any later member
    // below it fails.
    VEX_TRY(parents.admitPath(members.entries().back().path));  // the member table refuses a repeat
    if (entry.kind != kStructuredDirectory) VEX_TRY(parents.markFile());
  }
  // finish reports what the walk left unchecked, such as trailing bytes.
  return walk.finish();
}

Status collectCompactStreamMembers(SolidCursor& cursor, MemberList& members) {
  MemberNameBytesPass nameBytes;
  CompactBuffers buffers(members.budget());
  const CompactStream stream = VEX_TRY(readCompactStream(cursor, buffers));
  VEX_TRY(cursor.skip(stream.fileSize));
  // Checked before either member is appended.
  if (!cursor.atEnd()) return ErrorCode::TrailingSolidBytes;
  VEX_TRY(appendMemberEntry(members, stream.directoryPath, kMemberKindDirectory, stream.directoryMode,
                            stream.directoryMtime, std::nullopt, std::nullopt));
  return appendMemberEntry(members, stream.filePath, kMemberKindFile, stream.fileMode, stream.fileMtime,
                           stream.fileSize, std::nullopt);
}

}  // namespace vex

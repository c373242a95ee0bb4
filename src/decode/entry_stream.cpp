/*
 * Reads the fields of the "VSOL2" and "VS3" entry streams through a SolidCursor, checking every
 * declared length against what remains before reading it. scanSolidEntries runs a validation-only
 * pass with the same field readers. It copies paths into an arena so that parent and link rules
 * can be checked over the whole set, then rewinds the cursor. Its MemberNameBytesPass spans the
 * counting that admitScannedPath does. readCompactStream joins the compact stream's directory and
 * name into one path.
 */
#include "decode/entry_stream.h"

#include <cstring>

#include "container/manifest_tree.h"
#include "container/member_links.h"
#include "container/member_parents.h"
#include "core/archive_path.h"
#include "core/failure_detail.h"
#include "core/member_name_bytes.h"
#include "core/budget_array.h"
#include "core/cancel.h"
#include "core/name_arena.h"

namespace vex {
namespace {

// Path rules first; then the path's length is added to the member-name byte count.
Status admitScannedPath(std::string_view path) {
  VEX_TRY(checkArchivePath(path));
  return addMemberNameBytes(path.size());
}

Status scanEntries(BudgetAllocator* budget, SolidCursor& cursor, uint64_t entryLimit) {
  VEX_TRY(readStreamMagic(cursor, kEntriesStreamMagic));
  const uint64_t count = VEX_TRY(cursor.readVarint());
  // The path and target buffers are reused for each entry, so members keep arena copies for the
  // link check at the end.
  NameArena copies(budget);
  BudgetArray<MemberView> members(budget);
  MemberParents parents(budgetBlockSource(budget));
  BudgetBuffer path(budget);
  BudgetBuffer target(budget);
  for (uint64_t index = 0; index < count; ++index) {
    VEX_TRY(pollCancellation());
    // Checked before the entry at index entryLimit is read, so exactly entryLimit entries pass and
    // one more fails.
    if (index == entryLimit) return ErrorCode::EntryLimitExceeded;
    const uint8_t kind = VEX_TRY(cursor.readByte());
    VEX_TRY(readEntryPath(cursor, path));
    VEX_TRY(admitScannedPath(path.view()));
    VEX_TRY(cursor.readVarint());  // mode
    VEX_TRY(cursor.readVarint());  // mtime
    const EntryBody body = VEX_TRY(readEntryBody(cursor, kind, target));
    // A file's content is stepped over; readEntryBody has already checked that it fits the region.
    if (kind == kMemberKindFile) VEX_TRY(cursor.skip(body.size));
    MemberView view;
    view.kind = kind;
    view.path = VEX_TRY(copies.copy(path.view()));
    view.linkTarget = VEX_TRY(copies.copy(body.linkTarget));
    VEX_TRY(parents.admitPath(view.path));  // a repeated path is the reader's to refuse
    if (kind == kMemberKindFile) VEX_TRY(parents.markFile());
    VEX_TRY(members.push(view));
  }
  // Link rules need the whole member set, so they run once, after the loop.
  return checkMemberLinks(std::span<const MemberView>(members.data(), members.size()));
}

}  // namespace

Status readStreamMagic(SolidCursor& cursor, std::string_view magic) {
  // The three magics declared in the header are at most five bytes, within this buffer.
  char bytes[8];
  // A region too short for the magic is reported as an unsupported stream, not as a shortage.
  if (cursor.remaining() < magic.size()) return ErrorCode::UnsupportedSolidStream;
  VEX_TRY(cursor.readExact(bytes, magic.size()));
  if (std::string_view(bytes, magic.size()) != magic) return ErrorCode::UnsupportedSolidStream;
  return {};
}

Result<std::string_view> readEntryPath(SolidCursor& cursor, BudgetBuffer& into, SolidField field) {
  const uint64_t length = VEX_TRY(cursor.readVarint());
  // The length is checked against the region before resize, so a large declared length never
  // reaches the allocation.
  if (length > cursor.remaining()) return cursor.shortage(field);
  if (length > kMaxArchivePathBytes) {
    // No path rule admits it: the first bytes decide between a path that
    // starts at the root and one that is too long, and are all the failure
    // detail keeps (one more marks it truncated).
    char head[kFailureDetailCapacity + 1];
    // Only this head is read; the error ends the read with the rest of the path left at the
    // cursor.
    VEX_TRY(cursor.readExact(head, sizeof head));
    if (head[0] == '/') return ErrorCode::UnsafePath;
    recordFailureDetail(std::string_view(head, sizeof head));
    return ErrorCode::PathTooLong;
  }
  VEX_TRY(into.resize(static_cast<size_t>(length)));
  VEX_TRY(cursor.readExact(into.data(), static_cast<size_t>(length)));
  return into.view();
}

Result<std::string_view> readSolidLinkTarget(SolidCursor& cursor, BudgetBuffer& into) {
  // The profile flag is checked before any byte is read, so refusing a link leaves the cursor
  // where it was.
  if (!ManifestProfileFlags.entryRepresentation3) return ErrorCode::UnsupportedSolidEntryType;
  const uint64_t length = VEX_TRY(cursor.readVarint());
  if (length > cursor.remaining()) return cursor.shortage(SolidField::LinkTarget);
  // Empty and overlong targets are refused before any allocation.
  if (length == 0 || length > kMaxLinkTargetBytes) return ErrorCode::UnsafeLinkTarget;
  VEX_TRY(into.resize(static_cast<size_t>(length)));
  VEX_TRY(cursor.readExact(into.data(), static_cast<size_t>(length)));
  if (!linkTargetAcceptable(into.view())) return ErrorCode::UnsafeLinkTarget;
  return into.view();
}

Result<EntryBody> readEntryBody(SolidCursor& cursor, uint8_t kind, BudgetBuffer& targetBuffer) {
  EntryBody body;
  switch (kind) {
    case kMemberKindDirectory: return body;
    case kMemberKindFile:
      body.size = VEX_TRY(cursor.readVarint());
      // Only the size is checked against the region; the content stays at the cursor for the
      // caller.
      if (body.size > cursor.remaining()) return cursor.shortage(SolidField::Content);
      return body;
    case kMemberKindSymlink: body.linkTarget = VEX_TRY(readSolidLinkTarget(cursor, targetBuffer)); return body;
    default: return ErrorCode::UnsupportedSolidEntryType;
  }
}

Status scanSolidEntries(BudgetAllocator* budget, SolidCursor& cursor, uint64_t entryLimit) {
  const uint64_t start = cursor.position();
  MemberNameBytesPass pass;
  // The status is kept and returned after the rewind, so the cursor is restored on success and
  // failure alike.
  Status status = scanEntries(budget, cursor, entryLimit);
  cursor.rewind(start);
  return status;
}

Result<uint64_t> compactFileMtime(uint64_t directoryMtime, uint64_t foldedDelta) {
  // Even z moves forward by z/2, odd z moves back by z/2+1. For example, a directory mtime of 100
  // with z=4 gives 102, and with z=5 gives 97.
  const uint64_t half = foldedDelta / 2;
  uint64_t fileMtime;
  if (foldedDelta % 2 == 0) {
    if (__builtin_add_overflow(directoryMtime, half, &fileMtime)) return ErrorCode::InvalidMtimeDelta;
    return fileMtime;
  }
  // half >= directoryMtime is refused so the result never goes below 0. For example, a directory
  // mtime of 3 with z=7 (half 3) fails, while z=5 (half 2) gives 0.
  if (half == (uint64_t{1} << 63) - 1 || half >= directoryMtime) return ErrorCode::InvalidMtimeDelta;
  return directoryMtime - half - 1;
}

Result<CompactStream> readCompactStream(SolidCursor& cursor, CompactBuffers& buffers) {
  VEX_TRY(readStreamMagic(cursor, kCompactStreamMagic));
  CompactStream stream;
  stream.directoryPath = VEX_TRY(readEntryPath(cursor, buffers.directory, SolidField::CompactPath));
  VEX_TRY(admitScannedPath(stream.directoryPath));
  stream.directoryMode = VEX_TRY(cursor.readVarint());
  stream.fileMode = VEX_TRY(cursor.readVarint());
  stream.directoryMtime = VEX_TRY(cursor.readVarint());
  stream.fileMtime = VEX_TRY(compactFileMtime(stream.directoryMtime, VEX_TRY(cursor.readVarint())));
  stream.fileName = VEX_TRY(readEntryPath(cursor, buffers.name, SolidField::CompactPath));
  // An empty name would leave the joined path ending in "/".
  if (stream.fileName.empty()) return ErrorCode::UnsafePath;
  VEX_TRY(admitScannedPath(stream.fileName));
  stream.fileSize = VEX_TRY(cursor.readVarint());
  // Only the size is checked; the content stays at the cursor.
  if (stream.fileSize > cursor.remaining()) return cursor.shortage(SolidField::Content);
  BudgetBuffer& joined = buffers.joined;
  // Cleared because the buffers may be reused. The reserve is the exact joined length: "a" and
  // "b.txt" need 7 bytes for "a/b.txt".
  joined.clear();
  VEX_TRY(joined.reserve(stream.directoryPath.size() + 1 + stream.fileName.size()));
  VEX_TRY(joined.append(stream.directoryPath));
  VEX_TRY(joined.append("/"));
  VEX_TRY(joined.append(stream.fileName));
  // filePath points into buffers.joined and holds until that buffer is changed.
  stream.filePath = joined.view();
  return stream;
}

}  // namespace vex

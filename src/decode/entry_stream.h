#pragma once
// Reading the entry streams of solid archives in place, through a
// SolidCursor: "VSOL2" (solid.entries-v2, any number of entries) and "VS3"
// (its compact form: one directory and one regular file inside it).
//
// "VSOL2": the magic, a varint entry count, then per entry a kind byte
// (SolidEntryKind: 0 directory, 1 regular file, 3 symbolic link), the
// length-prefixed path, the mode and the mtime as varints, then a file's
// varint size and content or a link's length-prefixed target.
// "VS3": the magic, the length-prefixed directory path, the directory mode,
// the file mode, the directory mtime, the sign-folded mtime delta of the
// file, the length-prefixed file name, the file's varint size and content.
#include <cstdint>
#include <string_view>

#include "core/result.h"
#include "decode/solid_cursor.h"
#include "core/budget_allocator.h"

namespace vex {

inline constexpr std::string_view kEntriesStreamMagic = "VSOL2";
inline constexpr std::string_view kDataStreamMagic = "VSOL1";
inline constexpr std::string_view kCompactStreamMagic = "VS3";

// Reads the stream's magic: UnsupportedSolidStream for other bytes, also
// when the region is shorter than the magic.
Status readStreamMagic(SolidCursor& cursor, std::string_view magic);

// A member path or name as stored: a varint length and the bytes, into
// `into`; a length past the region is the shortage of `field`. A path longer
// than any path rule admits is refused on its first bytes (UnsafePath or
// PathTooLong, as checkArchivePath would), so its bytes are never held. The
// caller applies the path rules to what comes back.
Result<std::string_view> readEntryPath(SolidCursor& cursor, BudgetBuffer& into,
                                       SolidField field = SolidField::EntryPath);

// A symbolic link's target: UnsupportedSolidEntryType unless the loaded
// manifest declares entry representation 3 (checked before anything is
// read); UnsafeLinkTarget unless it is 1 to 4096 bytes without NUL, valid
// UTF-8 and relative. Where it points is judged over the whole member set.
Result<std::string_view> readSolidLinkTarget(SolidCursor& cursor, BudgetBuffer& into);

// What follows an entry's mtime, by its kind: a file's size (its content,
// which must fit the region, the shortage of SolidField::Content otherwise,
// is left to the caller), a link's target, nothing for a directory;
// UnsupportedSolidEntryType for any other kind.
struct EntryBody {
  uint64_t size = 0;
  std::string_view linkTarget;
};
Result<EntryBody> readEntryBody(SolidCursor& cursor, uint8_t kind, BudgetBuffer& targetBuffer);

// Validates a whole "VSOL2" stream without writing anything: the magic, and
// per entry the path rules, the member-name bytes, the kind, a file's size
// against the region, a link's target and the file-parent rule
// (MemberParents); then the link rules of the whole set. More than
// `entryLimit` entries fail with EntryLimitExceeded, and a signal ends the
// scan between entries (Cancelled). Duplicate paths, the UTF-8 of paths,
// trailing bytes and the manifest's counts are left to the reader's own
// pass. The cursor is put back where it was and the member-name counter is
// 0 afterwards, whatever the outcome.
Status scanSolidEntries(BudgetAllocator* budget, SolidCursor& cursor, uint64_t entryLimit);

// The fields of a "VS3" stream, read up to the file's content (which is left
// at the cursor): the directory path must pass the path rules, the name must
// not be empty (UnsafePath) and pass them too, both count as member-name
// bytes, the file's mtime must lie in the u64 range (InvalidMtimeDelta) and
// its content within the region (the shortage of SolidField::Content). Views
// point into `buffers`.
struct CompactStream {
  std::string_view directoryPath;
  uint64_t directoryMode = 0;
  uint64_t fileMode = 0;
  uint64_t directoryMtime = 0;
  uint64_t fileMtime = 0;
  std::string_view fileName;
  std::string_view filePath;  // the directory path, "/" and the name
  uint64_t fileSize = 0;
};
struct CompactBuffers {
  explicit CompactBuffers(BudgetAllocator* budget) : directory(budget), name(budget), joined(budget) {}
  BudgetBuffer directory;
  BudgetBuffer name;
  BudgetBuffer joined;
};
Result<CompactStream> readCompactStream(SolidCursor& cursor, CompactBuffers& buffers);

// The file's mtime of a "VS3" stream: the directory's moved by the
// sign-folded delta (even z: +z/2, odd z: -(z/2 + 1)); InvalidMtimeDelta when
// it leaves the u64 range.
Result<uint64_t> compactFileMtime(uint64_t directoryMtime, uint64_t foldedDelta);


}  // namespace vex

#pragma once
#include "core/result.h"
#include "decode/solid_cursor.h"
#include "decode/structured_container.h"
#include "read/member_entry.h"

namespace vex {

// The members of a spooled entry stream, read through a cursor whose region
// is the whole decoded stream; each goes through appendMemberEntry, so the
// path and profile rules of the loaded manifest apply. Contents are stepped
// over, never held. The member-name counter starts at 0.

// "VSOL2": scanSolidEntries first (at most `entryLimit` entries), then one
// member per entry, in stream order. Polls cancellation (Cancelled) and
// reports one member of progress per entry. Errors: those of
// scanSolidEntries and the cursor, UnsupportedSolidStream,
// NameBytesExceeded, UnsupportedSolidEntryType, TrailingSolidBytes, and
// those of appendMemberEntry.
Status collectEntryStreamMembers(SolidCursor& cursor, MemberList& members, uint64_t entryLimit);

// "VS3": the directory, then the file below it. Errors: those of
// readCompactStream, TrailingSolidBytes, and those of appendMemberEntry.
Status collectCompactStreamMembers(SolidCursor& cursor, MemberList& members);

// A structured container ("VJQ1"): one member per entry, in container
// order, a file with the size of its content (not of its stored frame).
// Payloads are stepped over, never decoded. Polls cancellation and reports
// one member of progress per entry. Errors: those of StructuredWalk
// (UnsupportedSolidStream, UnsupportedSolidEntryType, FileSizeMismatch for a
// stored file whose length is not its size, TruncatedSolidEntry,
// TrailingSolidBytes), EntryLimitExceeded for the entry past `entryLimit`,
// NameBytesExceeded, those of appendMemberEntry, and OutputPathConflict for
// a member below a file (MemberParents).
Status collectStructuredMembers(SolidCursor& cursor, MemberList& members, const StructuredFormat& format,
                                uint64_t entryLimit);

}  // namespace vex

#pragma once
#include <cstdint>

#include "core/json_value.h"
#include "core/result.h"
#include "core/system_io.h"
#include "decode/solid_cursor.h"
#include "decode/streamed_payload.h"
#include "decode/structured_container.h"
#include "core/budget_allocator.h"

namespace vex {

// The layouts of a decoded solid stream, by the descriptor's "solid_stream"
// (absent or not a string: "data-v1"; other words UnsupportedSolidStream)
// and, for "entries-v2", the stream's first bytes.
enum class SolidLayout : uint8_t {
  Data,     // "VSOL1": the contents of the manifest's "files", in order
  Compact,  // "VS3": one directory and one file inside it
  Entries,  // "VSOL2": self-describing members
};
Result<SolidLayout> solidStreamLayout(const JsonValue& solid, SolidCursor& cursor);

// Proves the structure of a decoded solid stream whose digest and length
// were checked against the descriptor, before anything is taken from it;
// returns the total size of its regular files:
// - "data-v1" ("VSOL1"): one size and content per "file" element of the
//   manifest's "files" (validated first with parseMemberEntry): MissingFiles,
//   InvalidFiles, ExpectedObject, ExpectedString, ExpectedInteger,
//   FileSizeMismatch, UnsupportedFileEntry;
// - "entries-v2" as "VS3" or "VSOL2", every member through the EntryValidator
//   (EntryLimitExceeded past `entryLimit` members); for "VSOL2" also the
//   manifest's "file_count" and "dir_count" when present (FileCountMismatch,
//   DirCountMismatch).
// Every form: the cursor's shortages, TruncatedArchive, OversizedVarint,
// TrailingSolidBytes, and the errors of the entry-stream readers. Polls
// cancellation (Cancelled) and reports one member of progress per member.
Result<uint64_t> verifySolidStreamLayout(BudgetAllocator* budget, SolidCursor& cursor, const JsonValue& root,
                                         const JsonValue& solid, uint64_t entryLimit);

// A "data-v1" file's stored size, read at the cursor: the element's "size"
// must be it (ExpectedInteger, FileSizeMismatch) and its content must fit the
// region (the shortage of SolidField::Content).
Result<uint64_t> readDataFileSize(SolidCursor& cursor, const JsonValue& entry);

// A stream decoded into a spool file against the descriptor: its SHA-256
// (taken while it was decoded, or else read from the file through `cursor`,
// which is then back at the start: PayloadSpoolChanged when the file is not
// as long as decoded) against "raw_sha256" (checkSolidStreamDigest), its
// length against "raw_size" (SolidStreamSizeMismatch).
Status checkSpooledStreamIdentity(const JsonValue& solid, const SpooledStream& stream, SolidCursor& cursor);

// Both of the above for a stream in a spool file, read through the spool's
// own handle.
Result<uint64_t> verifySolidStream(BudgetAllocator* budget, const SystemIo& io, const JsonValue& root,
                                   const JsonValue& solid, const SpooledStream& stream, uint64_t entryLimit);

// Proves a structured container decoded into a spool file (in `format`, as
// the payload's mode names it) against the manifest and returns the total
// size of its files, in one CheckedStructuredWalk: every file's content is
// decoded into the digest of the "VSOL2" stream the container stands for,
// which is never built, through at most `entryLimit` entries. Errors: those
// of CheckedStructuredWalk, of the frame decoder and of the cursor, Overflow,
// Cancelled. Reports one
// member of progress per entry. The spool file is read through its own
// handle.
Result<uint64_t> verifyStructuredStream(BudgetAllocator* budget, const SystemIo& io, const JsonValue& solid,
                                        const SpooledStream& stream, const StructuredFormat& format,
                                        uint64_t entryLimit);

}  // namespace vex

#pragma once
#include <cstdint>

#include "core/json_value.h"
#include "core/result.h"
#include "core/system_io.h"
#include "decode/streamed_payload.h"
#include "decode/structured_container.h"
#include "core/budget_allocator.h"

namespace vex {

// Proves that a solid stream decoded into a spool file is exactly the one
// the manifest describes, before anything is taken from it; returns the
// total size of its regular files. In order: the SHA-256 of the stream
// (taken while it was decoded, or else read from the file: PayloadSpoolChanged
// when the file is not as long as decoded) against "raw_sha256"
// (checkSolidStreamDigest), its length against "raw_size"
// (SolidStreamSizeMismatch), then its structure by "solid_stream" (absent or
// not a string: "data-v1"; other words UnsupportedSolidStream):
// - "data-v1" ("VSOL1"): one size and content per "file" element of the
//   manifest's "files" (validated first with parseMemberEntry): MissingFiles,
//   InvalidFiles, ExpectedObject, ExpectedString, ExpectedInteger,
//   FileSizeMismatch, UnsupportedFileEntry;
// - "entries-v2" as "VS3" or "VSOL2", every member through the EntryValidator;
//   for "VSOL2" also the manifest's "file_count" and "dir_count" when present
//   (FileCountMismatch, DirCountMismatch).
// Every form: TruncatedSolidEntry, TruncatedArchive, OversizedVarint,
// TrailingSolidBytes, and the errors of the entry-stream readers. Polls
// cancellation (Cancelled) and reports one member of progress per member.
// The spool file is opened by its path and closed again on every way out.
Result<uint64_t> verifySolidStream(BudgetAllocator* budget, const SystemIo& io, const JsonValue& root,
                                   const JsonValue& solid, const SpooledStream& stream);

// Proves a structured container decoded into a spool file (in `format`, as
// the payload's mode names it) against the manifest and returns the total
// size of its files, in one CheckedStructuredWalk: every file's content is
// decoded into the digest of the "VSOL2" stream the container stands for,
// which is never built. Errors: those of CheckedStructuredWalk, of the
// frame decoder and of the cursor, Overflow, Cancelled. Reports one
// member of progress per entry. The spool file is opened by its path and
// closed again on every way out.
Result<uint64_t> verifyStructuredStream(BudgetAllocator* budget, const SystemIo& io, const JsonValue& solid,
                                        const SpooledStream& stream, const StructuredFormat& format);

}  // namespace vex

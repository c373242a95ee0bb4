#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/budget_allocator.h"
#include "core/sha256.h"
#include "core/json_value.h"
#include "core/result.h"
#include "core/spool_file.h"
#include "core/system_io.h"

namespace vex {

// A payload stream-decoded into a private spool file. The file has no name:
// readers open it again through the spool's path while its handle stays open. The spool reservation made for
// the decode stays charged to the file until releaseSpoolFile.
struct SpooledStream {
  SpoolFile spool;
  uint64_t decodedLength = 0;
  // The SHA-256 of the decoded bytes, taken as they were written, so that a
  // verifier need not read the spool file a second time for it.
  bool digested = false;
  uint8_t digest[kSha256Bytes] = {};

  uint64_t reservedSpool() const { return spool.spoolReserved(); }
};

// The workers below check the descriptor's stored range (MissingPayloadOffset
// without "offset"; PayloadOutOfRange for a range outside [8, payloadEnd) or
// an empty one), reserve the spool bytes before the spool file exists
// (SpoolBudgetExceeded), open the archive by path themselves and decode
// exactly one compressed stream into a spool file named by `purpose`, never
// writing more than `cap` decoded bytes (SpoolBudgetExceeded past it). With
// `digest` the SHA-256 of the decoded bytes is taken as they are written.
// StreamTruncated: the stored bytes end inside the stream. StreamCorrupt: a
// decoder error or bytes after the end. Cancelled once a termination signal
// was received. A failure leaves no spool file and no reservation behind.

// One zstd frame (cap + 1 MiB of spool reserved; the frame header's decoder
// estimate reserved on memory).
Result<SpooledStream> streamZstdPayload(BudgetAllocator* budget, const SystemIo& io, std::string_view archivePath,
                                        const JsonValue& descriptor, uint64_t payloadEnd, uint64_t cap,
                                        std::string_view purpose, bool digest = false);

// One or more concatenated xz streams (stored length + cap + 1 MiB of spool
// and 128 MiB of memory reserved).
Result<SpooledStream> streamXzPayload(BudgetAllocator* budget, const SystemIo& io, std::string_view archivePath,
                                      const JsonValue& descriptor, uint64_t payloadEnd, uint64_t cap,
                                      std::string_view purpose, bool digest = false);

using StreamWorker = Result<SpooledStream> (*)(BudgetAllocator* budget, const SystemIo& io,
                                               std::string_view archivePath, const JsonValue& descriptor,
                                               uint64_t payloadEnd, uint64_t cap, std::string_view purpose,
                                               bool digest);

// A "solid" payload stored as one frame: "SOLID_ZSTD_FRAME" ("solid-decoded")
// or "SOLID_XZ_FRAME" ("solid-xz-decoded"), digested while it is decoded and
// capped at
// "raw_size" or, without it, 4096 bytes per member + "content_bytes" +
// 64 MiB. A decoded length other than "raw_size" fails with
// StreamTruncated. nullopt (no error, no spool file) for any other mode;
// ExpectedString without a string "mode".
Result<std::optional<SpooledStream>> streamSolidFramePayload(BudgetAllocator* budget, const SystemIo& io,
                                                             std::string_view archivePath, const JsonValue& solid,
                                                             uint64_t payloadEnd);

// What a solid stream whose descriptor has no "raw_size" may hold: 4096
// bytes per member + "content_bytes" + 64 MiB (SpoolBudgetExceeded when
// that passes 64 bits or the member limit).
Result<uint64_t> undeclaredSolidStreamCap(const JsonValue& solid);

// A "STRUCT_JSONL" payload compressed with "zstd" or "xz" ("payload_codec"),
// capped at 4096 bytes per member + 2 x "content_bytes" + 256 MiB. The
// stream it stands for ("raw_size", else undeclaredSolidStreamCap) + 1 MiB
// must fit the spool room, as for a frame: SpoolBudgetExceeded before
// anything is decoded. UnsupportedSolidMode, UnsupportedSolidPayloadCodec,
// ExpectedString.
Result<SpooledStream> streamStructuredJsonlPayload(BudgetAllocator* budget, const SystemIo& io,
                                                   std::string_view archivePath, const JsonValue& solid,
                                                   uint64_t payloadEnd, std::string_view purpose);

}  // namespace vex

#pragma once
// What the solid searches that work through spool files share: writers that
// append varints and length-prefixed strings to an open spool while counting
// the stream's length, the best candidate so far as a spool file plus its
// manifest, and the keep-best rule between two of them.
//
// Spool files have no name in the spool directory (see core/spool_file.h):
// deleting one is closing it, and nothing of it outlives the process.
#include <cstdint>
#include <string_view>

#include "core/budget_allocator.h"
#include "core/result.h"
#include "core/sha256.h"
#include "core/spool_file.h"
#include "core/system_io.h"

namespace vex {

// Appends the varint of `value` to `fd` (retrying short writes) and adds its
// length to `offset`. The write's errors unchanged; Overflow when the offset
// would wrap (nothing is written then).
Status writeVarintToSpool(const SystemIo& io, int fd, uint64_t value, uint64_t& offset);

// Appends the varint length of `bytes`, then the bytes, adding both to
// `offset`. An empty string writes the single byte 0. The write's errors,
// Overflow. On an error the file may hold part of the bytes; the offset
// counts only what was written completely.
Status writeLengthPrefixedToSpool(const SystemIo& io, int fd, std::string_view bytes, uint64_t& offset);

// One finished solid stream in a spool file: the file, its length and the
// SHA-256 of its bytes, taken after it was written.
struct SolidStreamSpool {
  SpoolFile file;
  uint64_t length = 0;
  uint8_t digest[kSha256Bytes] = {};
};

// Deletes the stream's spool file; the record is left without one.
void deleteSpoolPath(SolidStreamSpool& stream);

// The best spool-backed candidate of a strategy: its "solid_stream" word and
// frame kind (constant texts), the spool holding exactly its payload, its
// manifest with the manifest's codec name (constant text), and the size of
// the archive it would make. The other fields mean something only when
// `present` is set.
struct SpoolIncumbent {
  std::string_view streamWord;
  std::string_view frameKind;
  SpoolFile payload;
  uint64_t payloadSize = 0;
  BudgetBuffer manifest;
  std::string_view manifestCodec;
  uint64_t archiveSize = 0;
  bool present = false;
};

// Keeps the smaller of the two: `candidate` (its present flag ignored)
// replaces the incumbent only when its archive is strictly smaller; on a tie
// the earlier one stays. The loser's spool is deleted and its manifest freed
// at once. Never fails.
void keepSmallerSpool(SpoolIncumbent& incumbent, SpoolIncumbent&& candidate);

// Deletes the incumbent's spool and frees its manifest; the record is empty
// afterwards. Never fails.
void discardSpoolRecord(SpoolIncumbent& incumbent);

// Whether a spool strategy's best replaces the chunked archive of
// `chunkedArchiveSize` bytes: only when strictly smaller.
inline bool spoolArchiveWins(const SpoolIncumbent& best, uint64_t chunkedArchiveSize) {
  return best.present && best.archiveSize < chunkedArchiveSize;
}

}  // namespace vex

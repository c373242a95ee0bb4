/*
 * Runs one decoded solid stream through verification twice, first from memory and then from a
 * memfd spool file, and traps unless both come to the same verdict. The memory road checks the
 * SHA-256 digest and raw_size itself, then walks the layout with a cursor over the bytes. The
 * spool road hands the whole check to verifySolidStream. Both roads share one budget allocator,
 * which must drop back to zero after each road, as must MemberNameBytes.
 */
#include "solid_roads.h"

#include <sys/mman.h>
#include <unistd.h>

#include "core/budget_allocator.h"
#include "core/member_name_bytes.h"
#include "core/sha256.h"
#include "core/spool_file.h"
#include "core/system_io.h"
#include "decode/digest_text.h"
#include "decode/solid_cursor.h"
#include "decode/solid_stream_verify.h"
#include "decode/stored_payload.h"
#include "decode/streamed_payload.h"

namespace vex::fuzzing {
namespace {

// The commands' default --entry-limit.
constexpr uint64_t kEntryLimit = 1000000;

// The digest is checked before the size, so a stream with both wrong reports the digest error.
Result<uint64_t> inMemory(BudgetAllocator& budget, std::string_view stream, const JsonValue& root,
                          const JsonValue& solid) {
  uint8_t digest[kSha256Bytes];
  sha256Digest(stream, digest);
  VEX_TRY(checkSolidStreamDigest(solid, digest));
  const std::optional<uint64_t> rawSize = descriptorUnsigned(solid, "raw_size");
  if (rawSize && *rawSize != stream.size()) return ErrorCode::SolidStreamSizeMismatch;
  SolidCursor cursor = SolidCursor::overBytes(stream);
  return verifySolidStreamLayout(&budget, cursor, root, solid, kEntryLimit);
}

Result<uint64_t> inSpoolFile(BudgetAllocator& budget, std::string_view stream, const JsonValue& root,
                             const JsonValue& solid) {
  const int fd = memfd_create("decoded-stream", MFD_CLOEXEC);
  if (fd < 0) __builtin_trap();
  // pwrite may write fewer bytes than asked, so it loops from the offset reached; a zero or failed
  // write traps rather than spinning.
  for (size_t done = 0; done < stream.size();) {
    const ssize_t wrote = pwrite(fd, stream.data() + done, stream.size() - done, done);
    if (wrote <= 0) __builtin_trap();
    done += wrote;
  }
  SpooledStream spooled;
  spooled.spool = SpoolFile(SystemIo::posix(), fd);
  spooled.decodedLength = stream.size();
  return verifySolidStream(&budget, SystemIo::posix(), root, solid, spooled, kEntryLimit);
}

// A field cut short is named by what it is in memory, where the region is
// the whole buffer, and as an entry cut short in a file.
bool sameShortage(ErrorCode inFile, ErrorCode inMemory) {
  // For example, a varint cut off at the end of the buffer gives TruncatedVarint in memory but
  // TruncatedSolidEntry from the file; such a pair counts as agreement.
  if (inFile != ErrorCode::TruncatedSolidEntry) return false;
  switch (inMemory) {
    case ErrorCode::TruncatedVarint:
    case ErrorCode::TruncatedSolidPath:
    case ErrorCode::TruncatedBinaryManifest:
    case ErrorCode::TruncatedSolidFileData: return true;
    default: return false;
  }
}

}  // namespace

Result<uint64_t> verifyOnBothRoads(std::string_view stream, const JsonValue& root, const JsonValue& solid) {
  // Both limits are 256 MiB (256 << 20 = 268435456 bytes).
  BudgetAllocator budget(uint64_t{256} << 20, uint64_t{256} << 20);
  const Result<uint64_t> memory = inMemory(budget, stream, root, solid);
  if (budget.memoryUsed() != 0 || MemberNameBytes != 0) __builtin_trap();
  const Result<uint64_t> file = inSpoolFile(budget, stream, root, solid);
  if (budget.memoryUsed() != 0 || MemberNameBytes != 0) __builtin_trap();
  if (memory.ok() != file.ok()) __builtin_trap();
  if (memory.ok() && *memory != *file) __builtin_trap();
  // Values are compared only when both succeed; errors must be equal or form a sameShortage pair.
  if (!memory.ok() && memory.error() != file.error() && !sameShortage(file.error(), memory.error())) {
    __builtin_trap();
  }
  return file;
}

std::string hexText(const uint8_t* bytes, size_t count) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    // High nibble first, so the byte 0x3f gives "3f".
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

Result<uint64_t> verifyRebuiltEntries(std::string_view stream) {
  uint8_t digest[kSha256Bytes];
  sha256Digest(stream, digest);
  // The digest and raw_size come from the stream itself, so those checks pass by construction and
  // only the layout can fail.
  const std::string manifest = "{\"solid\":{\"solid_stream\":\"entries-v2\",\"raw_sha256\":\"" +
                               hexText(digest, sizeof digest) + "\",\"raw_size\":" + std::to_string(stream.size()) +
                               "}}";
  Result<std::optional<JsonDocument>> parsed = parseJson(manifest);
  // The manifest is built here, so a parse failure is a fault in this code and traps.
  if (!parsed || !parsed->has_value()) __builtin_trap();
  const JsonValue& root = (*parsed)->root();
  return verifyOnBothRoads(stream, root, *root.find("solid"));
}

}  // namespace vex::fuzzing

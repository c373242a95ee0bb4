/*
 * Verifies a solid stream that was decoded into a spool file. verifySolidStream opens a cursor
 * over the spool's handle, covering bytes 0 to decodedLength. It checks the stream's identity
 * first, then hands the cursor to the walker for the layout that solidStreamLayout picks. Every
 * walker calls nextMember once per member and requires the cursor to stop exactly at the region's
 * end. verifyStructuredStream skips the identity check and walks the container with
 * CheckedStructuredWalk.
 */
#include "decode/solid_stream_verify.h"

#include <algorithm>

#include "container/manifest_tree.h"
#include "container/member_links.h"
#include "core/cancel.h"
#include "core/member_name_bytes.h"
#include "core/progress_hooks.h"
#include "decode/digest_text.h"
#include "decode/entry_stream.h"
#include "decode/entry_stream_walk.h"
#include "decode/entry_validator.h"
#include "decode/stored_payload.h"
#include "decode/structured_stream_check.h"

namespace vex {
namespace {

// A digest pass reads this much between two looks at the signal record.
constexpr uint64_t kHashStep = 4194304;

// The sum is taken with overflow detection: a total past 2^64 - 1 is reported as FileSizeMismatch,
// and the caller stops on the error.
Status addContent(uint64_t& total, uint64_t size) {
  if (__builtin_add_overflow(total, size, &total)) return ErrorCode::FileSizeMismatch;
  return {};
}

// One more member walked: a signal ends the walk here.
Status nextMember() {
  // Cancellation is polled before the progress tick, so a cancelled walk does not count the member
  // it stopped on.
  VEX_TRY(pollCancellation());
  addProgress(0, 1);
  return {};
}

// The SHA-256 of the whole region, read again from the file; the cursor is
// back at the start afterwards.
Status hashRegion(SolidCursor& cursor, uint8_t (&digest)[kSha256Bytes]) {
  // The start is kept so that rewind can return the cursor there for the layout walk that follows.
  const uint64_t start = cursor.position();
  StreamDigest running;
  while (!cursor.atEnd()) {
    VEX_TRY(pollCancellation());
    // Each step reads at most 4 MiB, so cancellation is checked between steps; for example, a 10
    // MiB region takes three steps of 4, 4 and 2 MiB.
    Status step = cursor.digest(std::min(kHashStep, cursor.remaining()), running);
    // A short read here means the spool file no longer holds what was decoded into it, so the
    // error becomes PayloadSpoolChanged.
    if (!step) return step.error() == ErrorCode::TruncatedArchive ? ErrorCode::PayloadSpoolChanged : step.error();
  }
  running.finish(digest);
  cursor.rewind(start);
  return {};
}

// "data-v1" has no member headers. After the magic, each "file" element of the validated list
// contributes a varint size and then its content. Directories and symlinks take no bytes. The
// sizes are summed.
Result<uint64_t> verifyDataStream(BudgetAllocator* budget, SolidCursor& cursor, const JsonValue& root) {
  VEX_TRY(readStreamMagic(cursor, kDataStreamMagic));
  const std::span<const JsonValue> files = VEX_TRY(validatedFiles(budget, root));
  uint64_t total = 0;
  for (const JsonValue& entry : files) {
    // This runs for every element, including directories and symlinks, so progress counts every
    // manifest member.
    VEX_TRY(nextMember());
    if (!entry.isObject()) return ErrorCode::ExpectedObject;
    const std::string_view type = VEX_TRY(getManifestString(entry, "type"));
    if (type == "dir" || type == "symlink") continue;
    if (type != "file") return ErrorCode::UnsupportedFileEntry;
    const uint64_t size = VEX_TRY(readDataFileSize(cursor, entry));
    VEX_TRY(cursor.skip(size));
    VEX_TRY(addContent(total, size));
  }
  // Any bytes left after the last file mean the stream holds more than the manifest describes.
  if (!cursor.atEnd()) return ErrorCode::TrailingSolidBytes;
  return total;
}

// A compact stream is one header read by readCompactStream, then the single file's content.
// validator.finish runs only after the cursor is shown to end exactly where that content ends.
Result<uint64_t> verifyCompactStream(BudgetAllocator* budget, SolidCursor& cursor, uint64_t entryLimit) {
  MemberNameBytesPass nameBytes;
  CompactBuffers buffers(budget);
  const CompactStream stream = VEX_TRY(readCompactStream(cursor, buffers));
  EntryValidator validator(budget, entryLimit);
  VEX_TRY(validator.admitCompact(stream));
  VEX_TRY(cursor.skip(stream.fileSize));
  if (!cursor.atEnd()) return ErrorCode::TrailingSolidBytes;
  VEX_TRY(validator.finish());
  return stream.fileSize;
}

// Steps over every member, counting the bytes of the files.
class EntryTotals final : public EntryVisitor {
 public:
  // Non-file members carry no content bytes, so only files move the cursor and add to the total.
  Status visit(const StreamEntry& entry, SolidCursor& cursor) override {
    VEX_TRY(nextMember());
    if (entry.kind != kMemberKindFile) return {};
    VEX_TRY(cursor.skip(entry.size));
    return addContent(total, entry.size);
  }
  uint64_t total = 0;
};

// The member count comes from walk.open. passContent consumes each entry's content, and a total
// that would wrap is reported as Overflow.
Result<uint64_t> walkStructuredStream(BudgetAllocator* budget, SolidCursor& cursor, const JsonValue& solid,
                                      const StructuredFormat& format, uint64_t entryLimit) {
  CheckedStructuredWalk walk(budget, solid, entryLimit);
  VEX_TRY(walk.open(cursor, format));
  uint64_t total = 0;
  for (uint64_t index = 0; index < walk.count(); ++index) {
    VEX_TRY(nextMember());
    const StructuredEntry entry = VEX_TRY(walk.next());
    VEX_TRY(walk.passContent(entry));
    if (__builtin_add_overflow(total, entry.size, &total)) return ErrorCode::Overflow;
  }
  VEX_TRY(walk.finish());
  return total;
}

}  // namespace

// The size comes from the stream's varint first and must equal the manifest's "size"; for example,
// a varint of 5 against "size" 5 passes. It must also fit the remaining bytes, so a later skip
// cannot run past the region.
Result<uint64_t> readDataFileSize(SolidCursor& cursor, const JsonValue& entry) {
  const uint64_t size = VEX_TRY(cursor.readVarint());
  if (VEX_TRY(getManifestUnsigned(entry, "size")) != size) return ErrorCode::FileSizeMismatch;
  if (size > cursor.remaining()) return cursor.shortage(SolidField::Content);
  return size;
}

Status checkSpooledStreamIdentity(const JsonValue& solid, const SpooledStream& stream, SolidCursor& cursor) {
  uint8_t digest[kSha256Bytes];
  // A digest taken while decoding saves a second read of the spool; without one, hashRegion reads
  // the whole file.
  if (stream.digested) {
    std::copy(std::begin(stream.digest), std::end(stream.digest), digest);
  } else {
    VEX_TRY(hashRegion(cursor, digest));
  }
  VEX_TRY(checkSolidStreamDigest(solid, digest));
  // When "raw_size" is absent or not an unsigned value, the length check is skipped.
  const std::optional<uint64_t> rawSize = descriptorUnsigned(solid, "raw_size");
  if (rawSize && *rawSize != stream.decodedLength) return ErrorCode::SolidStreamSizeMismatch;
  return {};
}

Result<uint64_t> verifySolidStreamLayout(BudgetAllocator* budget, SolidCursor& cursor, const JsonValue& root,
                                         const JsonValue& solid, uint64_t entryLimit) {
  // Data and Compact return from their own walkers; Entries falls through to the generic entry
  // walk below.
  switch (VEX_TRY(solidStreamLayout(solid, cursor))) {
    case SolidLayout::Data: return verifyDataStream(budget, cursor, root);
    case SolidLayout::Compact: return verifyCompactStream(budget, cursor, entryLimit);
    case SolidLayout::Entries: break;
  }
  EntryTotals totals;
  VEX_TRY(walkEntryStream(budget, cursor, solid, entryLimit, totals));
  return totals.total;
}

Result<SolidLayout> solidStreamLayout(const JsonValue& solid, SolidCursor& cursor) {
  const JsonValue* streamWord = solid.find("solid_stream");
  // An absent, non-string or "data-v1" word selects Data. Only "entries-v2" reaches
  // peekCompactMagic, whose result chooses Compact over Entries.
  if (streamWord == nullptr || !streamWord->isString() || streamWord->text() == "data-v1") return SolidLayout::Data;
  if (streamWord->text() != "entries-v2") return ErrorCode::UnsupportedSolidStream;
  if (VEX_TRY(cursor.peekCompactMagic())) return SolidLayout::Compact;
  return SolidLayout::Entries;
}

Result<uint64_t> verifyStructuredStream(BudgetAllocator* budget, const SystemIo& io, const JsonValue& solid,
                                        const SpooledStream& stream, const StructuredFormat& format,
                                        uint64_t entryLimit) {
  // The cursor spans the spooled container from byte 0 to decodedLength, and no identity check
  // runs before the walk.
  SolidCursor cursor = VEX_TRY(SolidCursor::open(budget, io, stream.spool.fd(), 0, stream.decodedLength));
  return walkStructuredStream(budget, cursor, solid, format, entryLimit);
}

Result<uint64_t> verifySolidStream(BudgetAllocator* budget, const SystemIo& io, const JsonValue& root,
                                   const JsonValue& solid, const SpooledStream& stream, uint64_t entryLimit) {
  // Identity is checked before the layout walk, and hashRegion leaves the cursor at the start, so
  // the walk sees the whole stream.
  SolidCursor cursor = VEX_TRY(SolidCursor::open(budget, io, stream.spool.fd(), 0, stream.decodedLength));
  VEX_TRY(checkSpooledStreamIdentity(solid, stream, cursor));
  return verifySolidStreamLayout(budget, cursor, root, solid, entryLimit);
}

}  // namespace vex

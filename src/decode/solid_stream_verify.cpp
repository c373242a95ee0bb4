#include "decode/solid_stream_verify.h"

#include <algorithm>

#include "container/manifest_tree.h"
#include "container/member_links.h"
#include "core/cancel.h"
#include "core/member_name_bytes.h"
#include "core/progress_hooks.h"
#include "core/system_fd.h"
#include "decode/digest_text.h"
#include "decode/entry_stream.h"
#include "decode/entry_validator.h"
#include "decode/stored_payload.h"
#include "decode/structured_stream_check.h"

namespace vex {
namespace {

// A digest pass reads this much between two looks at the signal record.
constexpr uint64_t kHashStep = 4194304;

Status addContent(uint64_t& total, uint64_t size) {
  if (__builtin_add_overflow(total, size, &total)) return ErrorCode::FileSizeMismatch;
  return {};
}

// One more member walked: a signal ends the walk here.
Status nextMember() {
  VEX_TRY(pollCancellation());
  addProgress(0, 1);
  return {};
}

// The SHA-256 of the whole region, read again from the file; the cursor is
// back at the start afterwards.
Status hashRegion(SolidCursor& cursor, uint8_t (&digest)[kSha256Bytes]) {
  const uint64_t start = cursor.position();
  StreamDigest running;
  while (!cursor.atEnd()) {
    VEX_TRY(pollCancellation());
    Status step = cursor.digest(std::min(kHashStep, cursor.remaining()), running);
    if (!step) return step.error() == ErrorCode::TruncatedArchive ? ErrorCode::PayloadSpoolChanged : step.error();
  }
  running.finish(digest);
  cursor.rewind(start);
  return {};
}

Result<uint64_t> verifyDataStream(BudgetAllocator* budget, SolidCursor& cursor, const JsonValue& root) {
  VEX_TRY(readStreamMagic(cursor, kDataStreamMagic));
  const std::span<const JsonValue> files = VEX_TRY(validatedFiles(budget, root));
  uint64_t total = 0;
  for (const JsonValue& entry : files) {
    VEX_TRY(nextMember());
    if (!entry.isObject()) return ErrorCode::ExpectedObject;
    const std::string_view type = VEX_TRY(getManifestString(entry, "type"));
    if (type == "dir" || type == "symlink") continue;
    if (type != "file") return ErrorCode::UnsupportedFileEntry;
    const uint64_t size = VEX_TRY(cursor.readVarint());
    if (VEX_TRY(getManifestUnsigned(entry, "size")) != size) return ErrorCode::FileSizeMismatch;
    VEX_TRY(cursor.skip(size));
    VEX_TRY(addContent(total, size));
  }
  if (!cursor.atEnd()) return ErrorCode::TrailingSolidBytes;
  return total;
}

Result<uint64_t> verifyCompactStream(BudgetAllocator* budget, SolidCursor& cursor) {
  MemberNameBytesPass nameBytes;
  BudgetBuffer directoryBuffer(budget);
  BudgetBuffer nameBuffer(budget);
  BudgetBuffer joined(budget);
  const CompactStream stream = VEX_TRY(readCompactStream(cursor, directoryBuffer, nameBuffer));
  EntryValidator validator(budget);
  VEX_TRY(validator.admitPath(stream.directoryPath));
  VEX_TRY(validator.admitMode(stream.directoryMode));
  VEX_TRY(validator.admitKind(kMemberKindDirectory, {}));
  VEX_TRY(validator.admitPath(VEX_TRY(joinCompactPath(joined, stream.directoryPath, stream.fileName))));
  VEX_TRY(validator.admitMode(stream.fileMode));
  VEX_TRY(validator.admitKind(kMemberKindFile, {}));
  VEX_TRY(cursor.skip(stream.fileSize));
  if (!cursor.atEnd()) return ErrorCode::TrailingSolidBytes;
  VEX_TRY(validator.finish());
  return stream.fileSize;
}

Status checkCount(const JsonValue& solid, std::string_view key, uint64_t counted, ErrorCode mismatch) {
  const std::optional<uint64_t> declared = descriptorUnsigned(solid, key);
  if (declared && *declared != counted) return mismatch;
  return {};
}

Result<uint64_t> verifyEntriesStream(BudgetAllocator* budget, SolidCursor& cursor, const JsonValue& solid) {
  EntryValidator validator(budget);
  BudgetBuffer path(budget);
  BudgetBuffer target(budget);
  VEX_TRY(readStreamMagic(cursor, kEntriesStreamMagic));
  const uint64_t count = VEX_TRY(cursor.readVarint());
  uint64_t total = 0;
  for (uint64_t index = 0; index < count; ++index) {
    VEX_TRY(nextMember());
    const uint8_t kind = VEX_TRY(cursor.readByte());
    VEX_TRY(validator.admitPath(VEX_TRY(readEntryPath(cursor, path))));
    VEX_TRY(validator.admitMode(VEX_TRY(cursor.readVarint())));
    VEX_TRY(cursor.readVarint());  // mtime
    const EntryBody body = VEX_TRY(readEntryBody(cursor, kind, target));
    VEX_TRY(validator.admitKind(kind, body.linkTarget));
    if (kind == kMemberKindFile) {
      VEX_TRY(cursor.skip(body.size));
      VEX_TRY(addContent(total, body.size));
    }
  }
  if (!cursor.atEnd()) return ErrorCode::TrailingSolidBytes;
  VEX_TRY(validator.finish());
  VEX_TRY(checkCount(solid, "file_count", validator.files(), ErrorCode::FileCountMismatch));
  VEX_TRY(checkCount(solid, "dir_count", validator.directories(), ErrorCode::DirCountMismatch));
  return total;
}

Result<uint64_t> walkStructuredStream(BudgetAllocator* budget, SolidCursor& cursor, const JsonValue& solid,
                                      const StructuredFormat& format) {
  CheckedStructuredWalk walk(budget, solid);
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

Result<uint64_t> verifyStructuredStream(BudgetAllocator* budget, const SystemIo& io, const JsonValue& solid,
                                        const SpooledStream& stream, const StructuredFormat& format) {
  OpenOptions readOnly;
  SystemFd file(io, VEX_TRY(io.open(stream.spool.path(), readOnly)));
  SolidCursor cursor = VEX_TRY(SolidCursor::open(budget, io, file.get(), 0, stream.decodedLength));
  return walkStructuredStream(budget, cursor, solid, format);
}

Result<uint64_t> verifySolidStream(BudgetAllocator* budget, const SystemIo& io, const JsonValue& root,
                                   const JsonValue& solid, const SpooledStream& stream) {
  OpenOptions readOnly;
  SystemFd file(io, VEX_TRY(io.open(stream.spool.path(), readOnly)));
  SolidCursor cursor = VEX_TRY(SolidCursor::open(budget, io, file.get(), 0, stream.decodedLength));

  uint8_t digest[kSha256Bytes];
  if (stream.digested) {
    std::copy(std::begin(stream.digest), std::end(stream.digest), digest);
  } else {
    VEX_TRY(hashRegion(cursor, digest));
  }
  VEX_TRY(checkSolidStreamDigest(solid, digest));
  const std::optional<uint64_t> rawSize = descriptorUnsigned(solid, "raw_size");
  if (rawSize && *rawSize != stream.decodedLength) return ErrorCode::SolidStreamSizeMismatch;

  const JsonValue* streamWord = solid.find("solid_stream");
  if (streamWord == nullptr || !streamWord->isString() || streamWord->text() == "data-v1") {
    return verifyDataStream(budget, cursor, root);
  }
  if (streamWord->text() != "entries-v2") return ErrorCode::UnsupportedSolidStream;
  if (VEX_TRY(cursor.peekCompactMagic())) return verifyCompactStream(budget, cursor);
  return verifyEntriesStream(budget, cursor, solid);
}

}  // namespace vex

/*
 * Drives one pass over a "VSOL2" stream. Each field goes to the EntryValidator as soon as it is
 * read, and the finished entry goes to the visitor. The visitor must consume a file's content
 * before the next kind byte is read. After the loop come the trailing-bytes test, the validator's
 * whole-set checks and the descriptor's counts.
 */
#include "decode/entry_stream_walk.h"

#include "decode/entry_stream.h"
#include "decode/entry_validator.h"
#include "decode/stored_payload.h"

namespace vex {
namespace {

Status checkCount(const JsonValue& solid, std::string_view key, uint64_t counted, ErrorCode mismatch) {
  const std::optional<uint64_t> declared = descriptorUnsigned(solid, key);
  // An absent count is not checked; only a declared one must match.
  if (declared && *declared != counted) return mismatch;
  return {};
}

}  // namespace

Status walkEntryStream(BudgetAllocator* budget, SolidCursor& cursor, const JsonValue& solid, uint64_t entryLimit,
                       EntryVisitor& visitor) {
  EntryValidator validator(budget, entryLimit);
  BudgetBuffer path(budget);
  BudgetBuffer target(budget);
  VEX_TRY(readStreamMagic(cursor, kEntriesStreamMagic));
  const uint64_t count = VEX_TRY(cursor.readVarint());
  for (uint64_t index = 0; index < count; ++index) {
    StreamEntry entry;
    entry.kind = VEX_TRY(cursor.readByte());
    entry.path = VEX_TRY(readEntryPath(cursor, path));
    VEX_TRY(validator.admitPath(entry.path));
    entry.mode = VEX_TRY(cursor.readVarint());
    VEX_TRY(validator.admitMode(entry.mode));
    entry.mtimeNs = VEX_TRY(cursor.readVarint());
    const EntryBody body = VEX_TRY(readEntryBody(cursor, entry.kind, target));
    VEX_TRY(validator.admitKind(entry.kind, body.linkTarget));
    entry.size = body.size;
    entry.linkTarget = body.linkTarget;
    // The visitor starts with the cursor at a file's content and must leave it just past that
    // content, or the next entry is read from the wrong place.
    VEX_TRY(visitor.visit(entry, cursor));
  }
  // Trailing bytes are refused before the whole-set checks and the counts.
  if (!cursor.atEnd()) return ErrorCode::TrailingSolidBytes;
  VEX_TRY(validator.finish());
  VEX_TRY(checkCount(solid, "file_count", validator.files(), ErrorCode::FileCountMismatch));
  return checkCount(solid, "dir_count", validator.directories(), ErrorCode::DirCountMismatch);
}

}  // namespace vex

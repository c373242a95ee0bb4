/*
 * Picks one of three readers for a decoded solid stream by its layout. Each reader passes members
 * through admitMember and into one SolidMemberWriter, and its finish supplies the counts. The data
 * layout walks the manifest's files in step with the stream bytes. The compact layout reads one
 * directory and one file, and full entry streams go to extractEntryStream.
 */
#include "unpack/solid_extraction.h"

#include "container/manifest_tree.h"
#include "decode/entry_stream.h"
#include "decode/entry_validator.h"
#include "decode/solid_stream_verify.h"
#include "decode/stored_payload.h"
#include "unpack/entry_stream_extraction.h"
#include "unpack/member_placement.h"
#include "unpack/solid_member_writer.h"

namespace vex {
namespace {

// These defaults apply when a manifest entry records no mode. A missing mtime_ns falls back to 0.
constexpr uint64_t kDefaultDirectoryMode = 0755;
constexpr uint64_t kDefaultFileMode = 0644;

Result<ExtractionCounts> extractDataStream(BudgetAllocator& budget, const JsonValue& root, SolidCursor& cursor,
                                           SolidMemberWriter& writer) {
  VEX_TRY(readStreamMagic(cursor, kDataStreamMagic));
  const std::span<const JsonValue> files = VEX_TRY(validatedFiles(&budget, root));
  for (const JsonValue& entry : files) {
    if (!entry.isObject()) return ErrorCode::ExpectedObject;
    const std::string_view path = VEX_TRY(getManifestString(entry, "path"));
    const std::string_view type = VEX_TRY(getManifestString(entry, "type"));
    const uint64_t mtime = descriptorUnsigned(entry, "mtime_ns").value_or(0);
    if (type == "dir") {
      if (VEX_TRY(admitMember(path))) {
        VEX_TRY(writer.directory(path, descriptorUnsigned(entry, "mode").value_or(kDefaultDirectoryMode), mtime));
      }
    } else if (type == "symlink") {
      if (VEX_TRY(admitMember(path))) {
        // Passed as borrowed because both the path and the target are views into the manifest,
        // which outlives the writer.
        VEX_TRY(writer.link(path, VEX_TRY(getManifestString(entry, "link_target")), mtime, true));
      }
    } else if (type == "file") {
      // The stored length is checked against "size" for every file, selected or not.
      const uint64_t size = VEX_TRY(readDataFileSize(cursor, entry));
      if (VEX_TRY(admitMember(path))) {
        VEX_TRY(writer.file(path, cursor, size, descriptorUnsigned(entry, "mode").value_or(kDefaultFileMode), mtime));
      } else {
        // Unselected content is stepped over so the cursor stays lined up with the next file's
        // bytes.
        VEX_TRY(cursor.skip(size));
      }
    } else {
      // Any other type stops the walk, and members written before it stay.
      return ErrorCode::UnsupportedFileEntry;
    }
  }
  // Bytes left after the last listed entry are an error even when every admitted member was
  // written.
  if (!cursor.atEnd()) return ErrorCode::TrailingSolidBytes;
  // Makes the pending links and applies directory metadata, returning the counts.
  return writer.finish();
}

Result<ExtractionCounts> extractCompactStream(BudgetAllocator& budget, SolidCursor& cursor, uint64_t entryLimit,
                                              SolidMemberWriter& writer) {
  CompactBuffers buffers(&budget);
  const CompactStream stream = VEX_TRY(readCompactStream(cursor, buffers));
  // The whole compact stream is validated, under the entry limit, before any member is admitted or
  // made.
  EntryValidator validator(&budget, entryLimit);
  VEX_TRY(validator.admitCompact(stream));
  VEX_TRY(validator.finish());
  // Both members pass the gate, the directory first, before either is made.
  const bool directoryAdmitted = VEX_TRY(admitMember(stream.directoryPath));
  const bool fileAdmitted = VEX_TRY(admitMember(stream.filePath));
  if (directoryAdmitted) VEX_TRY(writer.directory(stream.directoryPath, stream.directoryMode, stream.directoryMtime));
  if (fileAdmitted) {
    VEX_TRY(writer.file(stream.filePath, cursor, stream.fileSize, stream.fileMode, stream.fileMtime));
  } else {
    // Skipping keeps the end-of-stream check meaningful when the file is not selected.
    VEX_TRY(cursor.skip(stream.fileSize));
  }
  if (!cursor.atEnd()) return ErrorCode::TrailingSolidBytes;
  return writer.finish();
}

}  // namespace

Result<ExtractionCounts> extractSolidStream(BudgetAllocator& budget, const SystemIo& io, const JsonValue& root,
                                            const JsonValue& solid, SolidCursor& cursor, std::string_view rootPath,
                                            bool overwrite, uint64_t entryLimit) {
  SolidMemberWriter writer(budget, io, rootPath, overwrite);
  // The Entries layout breaks out of the switch and goes to extractEntryStream with the same
  // writer.
  switch (VEX_TRY(solidStreamLayout(solid, cursor))) {
    case SolidLayout::Data: return extractDataStream(budget, root, cursor, writer);
    case SolidLayout::Compact: return extractCompactStream(budget, cursor, entryLimit, writer);
    case SolidLayout::Entries: break;
  }
  return extractEntryStream(budget, cursor, solid, entryLimit, writer);
}

}  // namespace vex

/*
 * Checks the regular files of the manifest's "files" array against chunk lengths read through the
 * ChunkLengths callback, and returns their total size. validatedFiles supplies the checked array.
 * Directories and symbolic links are skipped, and checkFileEntry sums each file's chunk lengths
 * and compares the sum with its "size".
 */
#include "decode/file_chunks.h"

#include "container/manifest_tree.h"

namespace vex {
namespace {

Result<uint64_t> checkFileEntry(const JsonValue& entry, const ChunkLengths& chunks) {
  const JsonValue* ids = entry.find("chunks");
  if (ids == nullptr) return ErrorCode::MissingFileChunks;
  if (!ids->isArray()) return ErrorCode::InvalidFileChunks;
  uint64_t sum = 0;
  for (const JsonValue& idValue : ids->items()) {
    std::optional<uint64_t> id = readManifestUnsigned(idValue);
    if (!id) return ErrorCode::ExpectedInteger;
    if (*id >= chunks.count) return ErrorCode::FileChunkOutOfRange;
    // Chunk ids 0 and 0 with length 5 sum to 10, so "size" must be 10; a sum past 64 bits is
    // reported as a size mismatch.
    if (__builtin_add_overflow(sum, chunks.lengthOf(chunks.context, *id), &sum)) return ErrorCode::FileSizeMismatch;
  }
  // "size" is read only after the chunk list, so chunk errors come first.
  const uint64_t size = VEX_TRY(getManifestUnsigned(entry, "size"));
  if (size != sum) return ErrorCode::FileSizeMismatch;
  return size;
}

}  // namespace

Result<uint64_t> validateFileChunks(BudgetAllocator* budget, const JsonValue& root, const ChunkLengths& chunks) {
  const std::span<const JsonValue> files = VEX_TRY(validatedFiles(budget, root));
  uint64_t total = 0;
  for (const JsonValue& entry : files) {
    if (!entry.isObject()) return ErrorCode::ExpectedObject;
    const std::string_view type = VEX_TRY(getManifestString(entry, "type"));
    if (type == "dir" || type == "symlink") continue;
    if (type != "file") return ErrorCode::UnsupportedFileEntry;
    const uint64_t size = VEX_TRY(checkFileEntry(entry, chunks));
    // A total past 64 bits is also reported as FileSizeMismatch.
    if (__builtin_add_overflow(total, size, &total)) return ErrorCode::FileSizeMismatch;
  }
  return total;
}

}  // namespace vex

/*
 * Writes solid-stream members. Each file is copied from the cursor into a temporary output file,
 * given its metadata, then published and discarded. Directories are made at once, with their
 * destinations and metadata kept, and links wait for finish. Names that must live past a call are
 * copied into a budget-charged arena. The counts grow only after a file is published.
 */
#include "unpack/solid_member_writer.h"

#include <cstring>

#include "core/archive_path.h"
#include "core/cancel.h"
#include "core/failure_detail.h"
#include "core/progress_hooks.h"
#include "core/publication.h"
#include "unpack/member_output.h"
#include "unpack/member_placement.h"

namespace vex {

Status writeMemberBytes(const SystemIo& io, const MemberFile& file, std::string_view bytes) {
  return namingOutput(writeAllToFile(file.fd, io, bytes), file.memberPath);
}

Status copyStreamToFile(const SystemIo& io, SolidCursor& cursor, uint64_t count, const MemberFile& file) {
  // The length is checked against what the cursor holds before any byte is read, so a short stream
  // fails with nothing written.
  if (count > cursor.remaining()) return cursor.shortage(SolidField::Content);
  while (count > 0) {
    VEX_TRY(pollCancellation());
    // The remaining count is passed so the piece ends within this member's content.
    const std::string_view piece = VEX_TRY(cursor.nextPiece(count));
    VEX_TRY(writeMemberBytes(io, file, piece));
    addProgress(piece.size(), 0);
    count -= piece.size();
  }
  return {};
}

SolidMemberWriter::SolidMemberWriter(BudgetAllocator& budget, const SystemIo& io, std::string_view rootPath,
                                     bool overwrite)
    : budget_(budget), io_(io), rootPath_(rootPath), overwrite_(overwrite), outputFiles_(io, overwrite),
      names_(budgetBlockSource(&budget)), directories_(&budget), links_(&budget) {}

Result<std::string_view> SolidMemberWriter::kept(std::string_view bytes) {
  char* copy = static_cast<char*>(names_.allocate(bytes.size(), 1));
  // An empty view needs no bytes, so a null allocation for it is not a failure.
  if (copy == nullptr && !bytes.empty()) return ErrorCode::OutOfMemory;
  if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
  return std::string_view(copy, bytes.size());
}

Result<std::string_view> SolidMemberWriter::joined(std::string_view path) {
  // For root "out" and member "a/b" this is 3 + 1 + 3 = 7 bytes, "out/a/b", with no terminating
  // NUL.
  const size_t length = rootPath_.size() + 1 + path.size();
  char* bytes = static_cast<char*>(names_.allocate(length, 1));
  if (bytes == nullptr) return ErrorCode::OutOfMemory;
  std::memcpy(bytes, rootPath_.data(), rootPath_.size());
  bytes[rootPath_.size()] = '/';
  std::memcpy(bytes + rootPath_.size() + 1, path.data(), path.size());
  return std::string_view(bytes, length);
}

Status SolidMemberWriter::directory(std::string_view path, uint64_t mode, uint64_t mtimeNs) {
  VEX_TRY(checkArchivePath(path));
  const std::string_view destination = VEX_TRY(joined(path));
  // The directory is made, or planned, before its record is kept, so a failure leaves no pending
  // metadata for it.
  VEX_TRY(namingOutput(outputFiles_.directory(path), path));
  // The root-joined destination is stored for applyDirectoryMetadata at finish.
  if (!directories_.push(PendingDirectory{destination, mode, mtimeNs})) return ErrorCode::OutOfMemory;
  return {};
}

namespace {

class CursorContent final : public MemberContent {
 public:
  CursorContent(const SystemIo& io, SolidCursor& cursor, uint64_t size) : io_(io), cursor_(cursor), size_(size) {}
  Status writeTo(const MemberFile& file) override { return copyStreamToFile(io_, cursor_, size_, file); }

 private:
  const SystemIo& io_;
  SolidCursor& cursor_;
  uint64_t size_;
};

}  // namespace

Status SolidMemberWriter::file(std::string_view path, SolidCursor& cursor, uint64_t size, uint64_t mode,
                               uint64_t mtimeNs) {
  CursorContent content(io_, cursor, size);
  return file(path, size, mode, mtimeNs, content);
}

Status SolidMemberWriter::file(std::string_view path, uint64_t size, uint64_t mode, uint64_t mtimeNs,
                               MemberContent& content) {
  VEX_TRY(checkArchivePath(path));
  uint64_t bytes;
  // The running total is checked before anything is created, and an overflow counts as a size
  // mismatch.
  if (__builtin_add_overflow(counts_.fileBytes, size, &bytes)) return ErrorCode::FileSizeMismatch;
  std::string outputPath;
  outputPath.reserve(rootPath_.size() + 1 + path.size());
  outputPath.append(rootPath_).append("/").append(path);
  // outputPath must outlive the result, and this local lasts until the end of the call.
  TempOutputFile output = VEX_TRY(namingOutput(outputFiles_.create(path, outputPath, mode), path));
  Status written = content.writeTo(MemberFile{output.fd, path});
  // Each step runs only while the previous one succeeded, and the first failure is kept.
  if (written) written = namingOutput(restoreFileMetadata(io_, output.fd, mode, mtimeNs), path);
  if (written) written = namingOutput(publishOutputFile(output, io_), path);
  // Runs whether or not the steps succeeded, so the temporary file is released before any error is
  // returned.
  discardTempOutputFile(output, io_);
  VEX_TRY(written);
  ++counts_.files;
  // The total is stored only after publication, so a failed member adds nothing to the counts.
  counts_.fileBytes = bytes;
  return {};
}

Status SolidMemberWriter::link(std::string_view path, std::string_view target, uint64_t mtimeNs, bool borrowed) {
  PendingLink pending{path, target, mtimeNs};
  if (!borrowed) {
    pending.memberPath = VEX_TRY(kept(path));
    pending.target = VEX_TRY(kept(target));
  }
  if (!links_.push(pending)) return ErrorCode::OutOfMemory;
  return {};
}

Result<ExtractionCounts> SolidMemberWriter::finish() {
  // Directory metadata comes after the links, since creating entries in a directory changes its
  // modification time.
  VEX_TRY(createMemberSymlinks(io_, std::span<const PendingLink>(links_.data(), links_.size()), overwrite_, counts_));
  VEX_TRY(applyDirectoryMetadata(budget_, io_,
                                 std::span<const PendingDirectory>(directories_.data(), directories_.size())));
  return counts_;
}

}  // namespace vex

#pragma once
#include <cstdint>
#include <span>
#include <string_view>

#include "core/arena.h"
#include "core/budget_allocator.h"
#include "core/budget_array.h"
#include "core/result.h"
#include "core/system_io.h"
#include "decode/solid_cursor.h"
#include "unpack/extraction_records.h"
#include "unpack/output_file_maker.h"

namespace vex {

// A member's open output file, and the member a failure to write it names.
struct MemberFile {
  int fd = -1;
  std::string_view memberPath;
};

// Writes `bytes` at the file's position.
Status writeMemberBytes(const SystemIo& io, const MemberFile& file, std::string_view bytes);

// Copies the next `count` bytes of a decoded solid stream into an open
// output file, one cursor piece (64 KiB) at a time with no buffer of its own:
// the cursor's shortage (TruncatedSolidEntry in a spool file) before anything
// is read when the region holds fewer, Cancelled between pieces after a
// termination signal, and one step of progress per piece.
Status copyStreamToFile(const SystemIo& io, SolidCursor& cursor, uint64_t count, const MemberFile& file);

// The content of a member file, written into its open output file.
class MemberContent {
 public:
  virtual ~MemberContent() = default;
  virtual Status writeTo(const MemberFile& file) = 0;
};

// Writes the admitted members of a solid stream below the extraction root,
// for every solid road alike: directories are made as they are met and their
// metadata is kept for the end, files are written from the stream and
// published one at a time, links are kept for the end. Recorded modes of 0
// and the masking to 0777 follow the member output rules. What it keeps
// grows with the member list and is charged to the budget. A failure to make
// or write a member's output names the member.
class SolidMemberWriter {
 public:
  SolidMemberWriter(BudgetAllocator& budget, const SystemIo& io, std::string_view rootPath, bool overwrite);

  Status directory(std::string_view path, uint64_t mode, uint64_t mtimeNs);
  // The next `size` bytes at the cursor are the file's content.
  Status file(std::string_view path, SolidCursor& cursor, uint64_t size, uint64_t mode, uint64_t mtimeNs);
  // A file of `size` bytes whose content `content` writes.
  Status file(std::string_view path, uint64_t size, uint64_t mode, uint64_t mtimeNs, MemberContent& content);
  // The path and target are copied unless `borrowed` says they outlive the
  // writer (views into the manifest).
  Status link(std::string_view path, std::string_view target, uint64_t mtimeNs, bool borrowed);

  // After the last member: the links in the order met, then the directories'
  // metadata (applyDirectoryMetadata). Returns the files, bytes and links.
  Result<ExtractionCounts> finish();

 private:
  Result<std::string_view> joined(std::string_view path);
  Result<std::string_view> kept(std::string_view bytes);

  BudgetAllocator& budget_;
  const SystemIo& io_;
  std::string_view rootPath_;
  bool overwrite_;
  OutputFileMaker outputFiles_;
  Arena names_;
  BudgetArray<PendingDirectory> directories_;
  BudgetArray<PendingLink> links_;
  ExtractionCounts counts_;
};

}  // namespace vex

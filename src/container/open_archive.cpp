/*
 * Opens an archive for the reading commands and loads its manifest into budget-charged memory.
 * openArchiveFile opens without blocking and refuses anything but a regular file, closing the
 * descriptor itself when it refuses. openArchive wraps the descriptor in OpenFile so every early
 * return closes it. The checks follow the file's layout: size floor, header magic, trailer
 * recognized from the last bytes, manifest read from where the trailer puts it, then the digest
 * prefix unless the trailer form has no digest.
 */
#include "container/open_archive.h"

#include <cstring>

#include "container/archive_format.h"
#include "container/manifest_tree.h"
#include "core/failure_detail.h"
#include "core/sha256.h"

namespace vex {
namespace {

// Closes the descriptor on every way out.
class OpenFile {
 public:
  // Owns the descriptor from construction; copying is disabled so the descriptor is closed once.
  OpenFile(const SystemIo& io, int fd) : io_(io), fd_(fd) {}
  ~OpenFile() { io_.close(fd_); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  const SystemIo& io_;
  int fd_;
};

// A short read, such as a file that ends before the requested range does, is TruncatedArchive;
// read errors pass through unchanged.
Status readExactly(const SystemIo& io, int fd, void* buffer, size_t length, uint64_t offset) {
  size_t got = VEX_TRY(io.readAt(fd, buffer, length, offset));
  if (got < length) return ErrorCode::TruncatedArchive;
  return {};
}

}  // namespace

Result<int> openArchiveFile(const SystemIo& io, std::string_view path) {
  OpenOptions options;
  options.nonBlocking = true;
  const int fd = VEX_TRY(io.open(path, options));
  Result<FileStat> stat = io.fstat(fd);
  // On refusal the descriptor is closed here because the caller gets an fd only on success; a
  // failed stat returns its own error.
  if (!stat || stat->kind != FileKind::Regular) {
    io.close(fd);
    if (!stat) return stat.error();
    return stat->kind == FileKind::Directory ? ErrorCode::IsDir : ErrorCode::Unseekable;
  }
  return fd;
}

std::string_view manifestIntegrityName(const OpenedArchive& archive) {
  return archive.legacyTrailer ? "unverified-legacy-footer" : "sha256-prefix-16";
}

Result<OpenedArchive> openArchive(BudgetAllocator* budget, const SystemIo& io, std::string_view path) {
  MemberNameBytes = 0;
  OpenFile file(io, VEX_TRY(namingPath(openArchiveFile(io, path), path)));
  const FileStat stat = VEX_TRY(io.fstat(file.fd()));
  const uint64_t fileSize = stat.size;
  if (fileSize < kMinArchiveBytes) return ErrorCode::TruncatedArchive;

  char header[kArchiveHeaderBytes];
  VEX_TRY(readExactly(io, file.fd(), header, sizeof(header), 0));
  if (std::string_view(header, sizeof(header)) != kArchiveHeader) return ErrorCode::BadMagic;

  const uint64_t afterHeader = fileSize - kArchiveHeaderBytes;
  // The tail never reaches back into the header: with 10 bytes after the header and a longer
  // longest trailer, only those 10 bytes are read, ending at the file's end.
  const size_t tailLength = afterHeader < kLongestTrailerBytes ? afterHeader : kLongestTrailerBytes;
  char tail[kLongestTrailerBytes];
  VEX_TRY(readExactly(io, file.fd(), tail, tailLength, fileSize - tailLength));
  const TrailerLocation location = VEX_TRY(recognizeTrailer(std::string_view(tail, tailLength), fileSize));

  OpenedArchive archive;
  archive.manifestStart = location.manifestStart;
  archive.fileSize = fileSize;
  archive.legacyTrailer = !trailerHasDigest(location.trailer.form);
  archive.manifest = BudgetBuffer(budget);
  // A zero manifest length leaves the buffer empty without a read; the digest check below still
  // runs over the empty view.
  if (location.trailer.manifestLength != 0) {
    VEX_TRY(archive.manifest.reserveWholePages(location.trailer.manifestLength));
    VEX_TRY(archive.manifest.resize(location.trailer.manifestLength));
    VEX_TRY(readExactly(io, file.fd(), archive.manifest.data(), archive.manifest.size(), location.manifestStart));
  }
  if (!archive.legacyTrailer) {
    uint8_t digest[kSha256Bytes];
    sha256Digest(archive.manifest.view(), digest);
    // Only the first kTrailerDigestBytes of the SHA-256 are stored in the trailer and compared.
    if (std::memcmp(digest, location.trailer.digestPrefix, kTrailerDigestBytes) != 0) {
      return ErrorCode::ManifestDigestMismatch;
    }
  }
  return archive;
}

}  // namespace vex

/*
 * Hashes a file's first bytes through positional reads, checking that the file did not change
 * length while it was read.
 */
#include "core/file_digest.h"

#include <algorithm>
#include <memory>

#include "core/cancel.h"

namespace vex {
namespace {

constexpr size_t kHashStep = 65536;

}  // namespace

Status hashFileSha256(const SystemIo& io, int fd, uint64_t length, uint8_t (&digest)[kSha256Bytes]) {
  std::unique_ptr<char[]> buffer(new char[kHashStep]);
  Sha256Stream sha;
  initSha256Stream(sha);
  for (uint64_t offset = 0; offset < length;) {
    VEX_TRY(pollCancellation());
    const size_t step = static_cast<size_t>(std::min<uint64_t>(kHashStep, length - offset));
    const size_t read = VEX_TRY(io.readAt(fd, buffer.get(), step, offset));
    // A short read means the file shrank after `length` was taken.
    if (read != step) return ErrorCode::PayloadSpoolChanged;
    updateSha256Stream(sha, std::string_view(buffer.get(), step));
    offset += step;
  }
  const FileStat stat = VEX_TRY(io.fstat(fd));
  // Checked after the last read, so a file that grew during hashing is refused too.
  if (stat.size != length) return ErrorCode::PayloadSpoolChanged;
  finishSha256Stream(sha, digest);
  return {};
}

}  // namespace vex

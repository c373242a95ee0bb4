/*
 * Cuts a file into segments that each end just after a line feed, and digests a file's contents.
 * planJsonlSegmentsOf walks from offset 0: a remainder no longer than the target is one last
 * segment, while a longer one is cut after the first line feed found from the target onward within
 * the largest allowed length. A file with no line feed in that window cannot be planned and gives
 * nullopt. Reads go through one budgeted 1 MiB buffer reused for every piece.
 */
#include "solid/jsonl_segments.h"

#include <algorithm>
#include <cstring>

#include "core/failure_detail.h"
#include "core/system_fd.h"
#include "pipeline/source_entry.h"

namespace vex {
namespace {

constexpr uint64_t kDiskReadPiece = 1048576;

Result<int> openForReading(const SystemIo& io, std::string_view path) {
  Result<int> fd = io.open(path, OpenOptions{});
  // Records the path as the failure detail, so the error names the file.
  if (!fd) recordFailureDetail(path);
  return fd;
}

// Where the first line feed in [from, to) of the file lies, if any, read a
// piece at a time into `buffer`.
Result<std::optional<uint64_t>> findLineFeed(const SystemIo& io, int fd, BudgetBuffer& buffer, uint64_t from,
                                             uint64_t to) {
  // The buffer must hold kDiskReadPiece bytes; the offset returned is absolute in the file.
  for (uint64_t at = from; at < to;) {
    const uint64_t count = std::min<uint64_t>(kDiskReadPiece, to - at);
    VEX_TRY(readSourceRange(io, fd, buffer.data(), count, at, count));
    const void* feed = std::memchr(buffer.data(), '\n', static_cast<size_t>(count));
    if (feed != nullptr) return std::optional<uint64_t>(at + (static_cast<const char*>(feed) - buffer.data()));
    at += count;
  }
  return std::optional<uint64_t>();
}

}  // namespace

Result<std::optional<BudgetArray<JsonlSegment>>> planJsonlSegmentsOf(BudgetAllocator* budget, const SystemIo& io,
                                                                       int fd, uint64_t size,
                                                                       const JsonlSegmentLimits& limits) {
  BudgetBuffer buffer = VEX_TRY(BudgetBuffer::allocate(budget, kDiskReadPiece));
  BudgetArray<JsonlSegment> segments(budget);
  for (uint64_t start = 0; start < size;) {
    uint64_t length = size - start;
    if (length > limits.target) {
      const uint64_t to = start + std::min(length, limits.largest);
      // The search starts at the segment's last target byte, so each cut segment is at least
      // target bytes long. With target 100 and largest 150 from start 0, a line feed at 120 gives
      // a 121-byte segment.
      const std::optional<uint64_t> feed = VEX_TRY(findLineFeed(io, fd, buffer, start + limits.target - 1, to));
      if (!feed) return std::optional<BudgetArray<JsonlSegment>>();
      length = *feed + 1 - start;
    }
    // An empty segment or one over the largest makes the plan fail as a whole.
    if (length == 0 || length > limits.largest) return std::optional<BudgetArray<JsonlSegment>>();
    VEX_TRY(segments.push(JsonlSegment{start, length}));
    start += length;
  }
  return std::optional<BudgetArray<JsonlSegment>>(std::move(segments));
}

Result<std::optional<BudgetArray<JsonlSegment>>> planJsonlSegments(BudgetAllocator* budget, const SystemIo& io,
                                                                     std::string_view path, uint64_t size) {
  SystemFd file(io, VEX_TRY(openForReading(io, path)));
  return planJsonlSegmentsOf(budget, io, file.get(), size, JsonlSegmentLimits{});
}

Status digestFileContents(BudgetAllocator* budget, const SystemIo& io, StreamDigest& digest, std::string_view path,
                          uint64_t size) {
  SystemFd file(io, VEX_TRY(openForReading(io, path)));
  // The piece is the size clamped to between 1 byte and 1 MiB, so a small file allocates only its
  // size and an empty one a single byte that the loop never reads into.
  const uint64_t piece = std::min<uint64_t>(std::max<uint64_t>(size, 1), kDiskReadPiece);
  BudgetBuffer buffer = VEX_TRY(BudgetBuffer::allocate(budget, static_cast<size_t>(piece)));
  for (uint64_t at = 0; at < size;) {
    const uint64_t count = std::min(piece, size - at);
    VEX_TRY(readSourceRange(io, file.get(), buffer.data(), count, at, count));
    VEX_TRY(digest.feed(std::string_view(buffer.data(), static_cast<size_t>(count))));
    at += count;
  }
  return {};
}

}  // namespace vex

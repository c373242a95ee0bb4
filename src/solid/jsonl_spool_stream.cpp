/*
 * Writes the structured.jsonl container straight into a spool file, entry by entry, while feeding
 * a digest of the entry stream the container stands for. Each entry's header is built in a small
 * head buffer and flushed to the spool before its content follows, and a SpoolAppender counts
 * every byte written. Files up to the whole-file limit are read and framed in memory. Larger files
 * are planned into segments and turned, segment by segment, into a JQF4 frame in a separate spool,
 * which is then copied in. The writer is driven by start, then add for each entry in order, then
 * finish.
 */
#include "solid/jsonl_spool_stream.h"

#include <algorithm>
#include <array>

#include "core/cancel.h"
#include "core/failure_detail.h"
#include "core/system_fd.h"
#include "core/varint.h"
#include "decode/jqf_decode.h"
#include "decode/structured_container.h"
#include "solid/jsonl_transform.h"
#include "solid/solid_stream_digest.h"
#include "solid/structured_container_builder.h"

namespace vex {
namespace {

constexpr size_t kCopyStep = 65536;
// Largest piece in which a segment is read from its source.
constexpr uint64_t kSourceReadPiece = 1048576;

// Bytes appended to a spool, counted.
class SpoolAppender {
 public:
  SpoolAppender(const SystemIo& io, int fd) : io_(io), fd_(fd) {}

  Status write(std::string_view bytes) {
    uint64_t length;
    // The new length is computed before writing and stored only after the write succeeds, so a
    // failed or overflowing write leaves the count unchanged.
    if (__builtin_add_overflow(length_, bytes.size(), &length)) return ErrorCode::Overflow;
    VEX_TRY(io_.writeAll(fd_, bytes));
    length_ = length;
    return {};
  }

  Status copyFrom(int fromFd, uint64_t length) {
    uint64_t total;
    if (__builtin_add_overflow(length_, length, &total)) return ErrorCode::Overflow;
    VEX_TRY(copySpoolPrefix(io_, fromFd, length, fd_));
    length_ = total;
    return {};
  }

  uint64_t length() const { return length_; }

 private:
  const SystemIo& io_;
  int fd_;
  uint64_t length_ = 0;
};

// A large file's "JQF4" frame, in its own spool.
struct FrameSpool {
  SpoolFile file;
  uint64_t length = 0;
};

// Owns the container's spool until finish moves it out; the digest covers the entries in the order
// add is called.
class JsonlSpoolWriter {
 public:
  JsonlSpoolWriter(BudgetAllocator* budget, const SystemIo& io, MetadataProfile profile,
                   const JsonlSpoolLimits& limits, SpoolFile stream)
      : budget_(budget), io_(io), profile_(profile), limits_(limits), stream_(std::move(stream)),
        out_(io, stream_.fd()), head_(budget) {}

  Status start(uint64_t count) {
    VEX_TRY(head_.append(kStructuredJsonlFormat.magic));
    VEX_TRY(startStructuredContainer(head_, digest_, count));
    return flushHead();
  }

  // false when the entry makes the representation inapplicable.
  Result<bool> add(const SourceEntry& entry) {
    VEX_TRY(pollCancellation());
    if (entry.kind == SourceKind::Directory) {
      VEX_TRY(addStructuredDirectory(head_, digest_, entry, profile_));
      VEX_TRY(flushHead());
      return true;
    }
    // Symbolic links are turned away before a writer exists, so this catches any kind that is
    // neither a file nor a directory.
    if (entry.kind != SourceKind::File) return ErrorCode::UnsupportedSourceEntry;
    if (entry.size <= limits_.largestWholeFile) {
      VEX_TRY(addWholeFile(entry));
      return true;
    }
    return addLargeFile(entry);
  }

  Result<std::optional<JsonlStreamSpool>> finish() {
    // With no file stored as a frame, the representation does not apply and nothing comes back.
    if (!framed_) return std::optional<JsonlStreamSpool>();
    JsonlStreamSpool result;
    result.length = out_.length();
    result.entriesLength = digest_.count();
    digest_.finish(result.entriesDigest);
    result.file = std::move(stream_);
    return std::optional<JsonlStreamSpool>(std::move(result));
  }

 private:
  Status flushHead() {
    VEX_TRY(out_.write(head_.view()));
    head_.clear();
    return {};
  }

  Status writeFileHead(const SourceEntry& entry, uint8_t kind, uint64_t storedLength) {
    VEX_TRY(writeStructuredEntryHead(head_, kind, entry, profile_));
    // After the entry head come the original size and then the number of stored bytes that follow.
    VEX_TRY(appendVarint(head_, entry.size));
    VEX_TRY(appendVarint(head_, storedLength));
    return flushHead();
  }

  Status addWholeFile(const SourceEntry& entry) {
    const BudgetBuffer content = VEX_TRY(readCollectedContent(budget_, io_, entry));
    const std::optional<BudgetBuffer> frame = VEX_TRY(frameJsonlMember(budget_, entry.size, content.view()));
    // A file that does not frame is stored raw, but the digest is fed the original content in both
    // cases.
    const std::string_view stored = frame ? frame->view() : content.view();
    VEX_TRY(writeFileHead(entry, frame ? kStructuredFrameFile : kStructuredRawFile, stored.size()));
    VEX_TRY(out_.write(stored));
    framed_ = framed_ || frame.has_value();
    return digestStructuredFile(digest_, entry, profile_, content.view());
  }

  Result<bool> addLargeFile(const SourceEntry& entry) {
    std::optional<FrameSpool> frame = VEX_TRY(buildLargeFrame(entry));
    // A large file that cannot be framed makes the whole representation inapplicable, unlike a
    // small one, which is stored raw.
    if (!frame) return false;
    VEX_TRY(writeFileHead(entry, kStructuredFrameFile, frame->length));
    // The frame is built in its own spool because its length is known only after every block is
    // written, and the file head carrying that length must come before it.
    VEX_TRY(out_.copyFrom(frame->file.fd(), frame->length));
    framed_ = true;
    return true;
  }

  // The file is opened and read once: each segment is digested as it is
  // read and transformed, so the frame and the digest describe the same
  // bytes even when the file is rewritten in place meanwhile; a rewrite
  // while it is read shows as a changed identity afterwards.
  Result<std::optional<FrameSpool>> buildLargeFrame(const SourceEntry& entry) {
    SystemFd source(io_, VEX_TRY(openCollectedFile(io_, entry)));
    const std::optional<BudgetArray<JsonlSegment>> plan =
        VEX_TRY(namingPath(planJsonlSegmentsOf(budget_, io_, source.get(), entry.size, limits_.segments),
                            entry.memberPath));
    // Fewer than two segments, including a plan that found no line feed in time, give no frame.
    if (!plan || plan->size() < 2) return std::optional<FrameSpool>();

    FrameSpool frame;
    frame.file = VEX_TRY(createSpoolFile(io_, "struct-jsonl-file"));
    SpoolAppender frameOut(io_, frame.file.fd());
    BudgetBuffer head(budget_);
    VEX_TRY(head.append(kJqf4Magic));
    // The frame's head is the magic and then the number of blocks, one per segment.
    VEX_TRY(appendVarint(head, plan->size()));
    VEX_TRY(frameOut.write(head.view()));

    VEX_TRY(digestSolidEntryHeader(digest_, entry, profile_));
    // The digest takes the entry's header and original size here, then each segment's raw bytes in
    // the loop below.
    VEX_TRY(digestVarint(digest_, entry.size));
    uint64_t longest = 0;
    for (const JsonlSegment& segment : *plan) longest = std::max(longest, segment.length);
    // One buffer sized to the longest segment is reused for every read.
    BudgetBuffer text = VEX_TRY(BudgetBuffer::allocate(budget_, static_cast<size_t>(longest)));
    for (const JsonlSegment& segment : *plan) {
      VEX_TRY(pollCancellation());
      VEX_TRY(readCollectedRange(io_, entry, source.get(), text.data(), segment.length, segment.start,
                                 kSourceReadPiece));
      const std::string_view bytes(text.data(), static_cast<size_t>(segment.length));
      VEX_TRY(digest_.feed(bytes));
      const std::optional<BudgetBuffer> block = VEX_TRY(transformJsonlText(budget_, bytes));
      // An untransformable segment abandons the file; the caller then drops the whole container,
      // so the partly fed digest is never used.
      if (!block) return std::optional<FrameSpool>();
      head.clear();
      VEX_TRY(appendVarint(head, block->size()));
      VEX_TRY(frameOut.write(head.view()));
      VEX_TRY(frameOut.write(block->view()));
    }
    // Checked only after the last segment, so a change made during reading is still caught.
    VEX_TRY(checkCollectedFileRead(io_, entry, source.get()));
    frame.length = frameOut.length();
    return std::optional<FrameSpool>(std::move(frame));
  }

  BudgetAllocator* budget_;
  const SystemIo& io_;
  MetadataProfile profile_;
  const JsonlSpoolLimits& limits_;
  SpoolFile stream_;
  SpoolAppender out_;
  BudgetBuffer head_;
  StreamDigest digest_;
  bool framed_ = false;
};

}  // namespace

Status copySpoolPrefix(const SystemIo& io, int fromFd, uint64_t length, int toFd) {
  std::array<char, kCopyStep> step;
  for (uint64_t copied = 0; copied < length;) {
    const size_t take = static_cast<size_t>(std::min<uint64_t>(kCopyStep, length - copied));
    // Reads are positional from offset 0, so the position of `fromFd` does not matter; a short
    // read means the spool no longer holds what was written. Example: 150000 bytes go as 65536,
    // 65536 and 18928.
    if (VEX_TRY(io.readAt(fromFd, step.data(), take, copied)) != take) return ErrorCode::PayloadSpoolChanged;
    VEX_TRY(io.writeAll(toFd, std::string_view(step.data(), take)));
    copied += take;
  }
  return {};
}

Result<std::optional<JsonlStreamSpool>> writeStructuredJsonlSpool(BudgetAllocator* budget, const SystemIo& io,
                                                                  std::span<const SourceEntry> entries,
                                                                  MetadataProfile profile,
                                                                  const JsonlSpoolLimits& limits) {
  // Known before anything is read: a link, or a file too large to structure.
  const bool inapplicable = std::any_of(entries.begin(), entries.end(), [&](const SourceEntry& entry) {
    // A single link or oversized file rules out the whole group, not just that entry.
    return entry.kind == SourceKind::Symlink || (entry.kind == SourceKind::File && entry.size > limits.largestFile);
  });
  if (entries.empty() || inapplicable) return std::optional<JsonlStreamSpool>();
  JsonlSpoolWriter writer(budget, io, profile, limits, VEX_TRY(createSpoolFile(io, "struct-jsonl-stream")));
  VEX_TRY(writer.start(entries.size()));
  for (const SourceEntry& entry : entries) {
    // The first entry that rules the representation out stops the writing, and no partial spool is
    // returned.
    if (!VEX_TRY(writer.add(entry))) return std::optional<JsonlStreamSpool>();
  }
  return writer.finish();
}

}  // namespace vex

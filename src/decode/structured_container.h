#pragma once
// The structured containers of solid payloads. "VJQ1" (JSON lines) and the
// per-file containers of delimited text and text sources share one layout:
// a four-byte magic, a varint entry count, then per entry a kind byte
// (0 directory, 1 file stored as it is, 2 file stored as a frame of the
// representation), the length-prefixed member path, the mode and the mtime
// as varints, and for files the size and the length-prefixed payload: the
// bytes themselves (kind 1) or a frame that decodes to exactly `size` bytes
// (kind 2). A container stands for the "VSOL2" stream of the same entries
// with every file in its plain form (kinds 1 and 2 both become 1); the
// manifest's "raw_size" and "raw_sha256" describe that stream.
//
// Two ways of reading one: rebuilding the "VSOL2" stream in memory from a
// whole container, and walking a decoded container in a spool file entry by
// entry without ever holding the stream (list, test, unpack).
#include <cstdint>
#include <string_view>

#include "core/budget_allocator.h"
#include "core/cancel.h"
#include "core/result.h"
#include "core/varint.h"
#include "decode/solid_cursor.h"
#include "decode/stream_digest.h"
#include "decode/text_sink.h"

namespace vex {

inline constexpr uint8_t kStructuredDirectory = 0;
inline constexpr uint8_t kStructuredRawFile = 1;
inline constexpr uint8_t kStructuredFrameFile = 2;

// What tells one representation's container from another's.
struct StructuredFormat {
  std::string_view magic;
  // Decodes a kind-2 frame held in memory into at most `limit` bytes of text
  // (FileSizeMismatch beyond, before it is produced); the result is the
  // text's length.
  Result<uint64_t> (*decodeFrame)(BudgetAllocator* budget, std::string_view frame, uint64_t limit, TextSink& sink);
  // The same for the frame at a cursor, which ends on the byte after it.
  // Null: the frame is read whole and handed to decodeFrame.
  Result<uint64_t> (*decodeFrameAt)(BudgetAllocator* budget, SolidCursor& cursor, uint64_t frameLength,
                                    uint64_t limit, TextSink& sink);
};

// "VJQ1": JSON-lines files as JQF frames.
extern const StructuredFormat kStructuredJsonlFormat;

// The largest "VSOL2" stream a rebuild may produce, and the error past it.
struct StreamBound {
  uint64_t limit = 0;
  ErrorCode error = ErrorCode::SolidStreamSizeMismatch;
};

// A rebuilt "VSOL2" stream, which may not pass its bound. A signal is looked
// at for every kCancelPollBytes appended (Cancelled).
class BoundStream {
 public:
  BoundStream(BudgetBuffer& out, StreamBound bound) : out_(out), bound_(bound) {}

  // Room for `bytes` more, before they are produced.
  Status admit(uint64_t bytes) const {
    if (bytes > bound_.limit || out_.size() > bound_.limit - bytes) return bound_.error;
    return {};
  }
  Status append(std::string_view bytes) {
    VEX_TRY(admit(bytes.size()));
    if (bytes.size() > kCancelPollBytes) {
      return forEachPolledPiece(bytes, [this](std::string_view piece) { return out_.append(piece); });
    }
    VEX_TRY(out_.append(bytes));
    return pacer_.advance(bytes.size());
  }
  Status varint(uint64_t value) {
    uint8_t bytes[kMaxVarintBytes];
    return append(std::string_view(reinterpret_cast<const char*>(bytes), encodeVarint(value, bytes)));
  }
  BudgetBuffer& buffer() { return out_; }

 private:
  BudgetBuffer& out_;
  StreamBound bound_;
  CancelPacer pacer_;
};

// Rebuilds the "VSOL2" stream of a whole container. Errors:
// UnsupportedSolidStream (under 4 bytes, another magic), TruncatedVarint,
// OversizedVarint, TruncatedSolidEntry (no kind byte where an entry should
// start), TruncatedBinaryManifest (a path or payload past the end), the
// errors of checkArchivePath, InvalidUtf8Path (the path recorded as the
// failure detail), UnsupportedSolidEntryType (after the size is read),
// FileSizeMismatch (a payload whose content is not `size` bytes; a frame
// stops decoding at `size`), the frame decoder's errors, TrailingSolidBytes,
// the bound's error as soon as the stream would pass it, OutOfMemory.
Result<BudgetBuffer> rebuildEntriesStream(BudgetAllocator* budget, std::string_view container,
                                          const StructuredFormat& format, StreamBound bound);
// The same, appended to `output` (empty, its room perhaps reserved); on
// failure `output` holds a part of the stream.
Status rebuildEntriesStreamInto(BudgetAllocator* budget, std::string_view container, const StructuredFormat& format,
                                StreamBound bound, BudgetBuffer& output);

// The same for a "VJQ1" container.
Result<BudgetBuffer> decodeStructuredJsonlStream(BudgetAllocator* budget, std::string_view container,
                                                 StreamBound bound);

// One entry of a container, up to its payload.
struct StructuredEntry {
  uint8_t kind = 0;
  std::string_view path;  // valid until the next entry is read
  uint64_t mode = 0;
  uint64_t mtime = 0;
  uint64_t size = 0;  // files only
};

// A container read in place through a cursor over the whole decoded
// container. Reads fail as the cursor's do (TruncatedSolidEntry past the
// region, TruncatedArchive past the file, OversizedVarint).
class StructuredWalk {
 public:
  // Reads the magic (UnsupportedSolidStream for other bytes) and the count.
  static Result<StructuredWalk> open(BudgetAllocator* budget, SolidCursor& cursor, const StructuredFormat& format);

  uint64_t count() const { return count_; }

  // The next entry's kind, path, mode, mtime and, for files, size. The path
  // rules are the caller's; a path longer than any rule admits fails on its
  // first bytes. UnsupportedSolidEntryType for a kind above 2, once its size
  // is read.
  Result<StructuredEntry> next();
  // Steps over a file's payload without reading it: FileSizeMismatch when a
  // stored file's length is not its size; TruncatedSolidEntry past the region.
  Status skipPayload(const StructuredEntry& entry);
  // Hands a file's content to `sink`, as stored or decoded: FileSizeMismatch
  // when it is not `size` bytes long (a frame stops decoding there), the
  // frame decoder's and the sink's errors.
  Status passContent(const StructuredEntry& entry, TextSink& sink);
  // TrailingSolidBytes unless the last entry ends the region.
  Status finish() const;

  // The "VSOL2" stream the container stands for, fed to a digest field by
  // field: its magic and count, then each entry's header (a file's content
  // is fed by passContent through a sink that feeds the digest). Overflow.
  Status digestStart(StreamDigest& digest) const;
  static Status digestHeader(StreamDigest& digest, const StructuredEntry& entry);

 private:
  StructuredWalk(BudgetAllocator* budget, SolidCursor& cursor, const StructuredFormat& format)
      : budget_(budget), cursor_(&cursor), format_(&format), path_(budget), frame_(budget) {}

  BudgetAllocator* budget_;
  SolidCursor* cursor_;
  const StructuredFormat* format_;
  uint64_t count_ = 0;
  BudgetBuffer path_;
  BudgetBuffer frame_;
};

}  // namespace vex

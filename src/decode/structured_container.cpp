/*
 * Reads structured containers in two ways. rebuildEntriesStreamInto parses a whole in-memory
 * container and writes the equivalent entries stream into a buffer, checking each write against a
 * bound. StructuredWalk reads the same layout through a SolidCursor one entry at a time. A caller
 * calls open, then for each entry next followed by skipPayload or passContent, then finish.
 * digestStart and digestHeader feed a digest the same header bytes the rebuild writes, so a walk
 * can hash the stream without ever building it.
 */
#include "decode/structured_container.h"

#include "core/archive_path.h"
#include "core/failure_detail.h"
#include "core/utf8.h"
#include "core/varint.h"
#include "decode/byte_fields.h"
#include "decode/entry_stream.h"
#include "decode/jqf_decode.h"

namespace vex {

// Both decoders are given, so StructuredWalk::passContent decodes JSON-lines frames straight from
// the cursor instead of first copying each frame into memory.
const StructuredFormat kStructuredJsonlFormat{"VJQ1", decodeJqfFrame, decodeJqfFromCursor};

namespace {

// An entry path must pass the archive path rules and be valid UTF-8. A non-UTF-8 path is recorded
// as the failure detail before the error is returned.
Status checkEntryPath(std::string_view path) {
  VEX_TRY(checkArchivePath(path));
  if (!isValidUtf8(path)) {
    recordFailureDetail(path);
    return ErrorCode::InvalidUtf8Path;
  }
  return {};
}

// The rebuilt stream, which may not pass its bound.
class BoundStream {
 public:
  BoundStream(BudgetBuffer& out, StreamBound bound) : out_(out), bound_(bound) {}

  // Room for `bytes` more, before they are produced.
  Status admit(uint64_t bytes) const {
    // Testing bytes against the limit first keeps limit - bytes from wrapping. With a limit of 100
    // and 90 bytes already written, admitting 20 fails because 90 > 80.
    if (bytes > bound_.limit || out_.size() > bound_.limit - bytes) return bound_.error;
    return {};
  }
  Status append(std::string_view bytes) {
    VEX_TRY(admit(bytes.size()));
    return out_.append(bytes);
  }
  Status varint(uint64_t value) {
    uint8_t bytes[kMaxVarintBytes];
    return append(std::string_view(reinterpret_cast<const char*>(bytes), encodeVarint(value, bytes)));
  }
  BudgetBuffer& buffer() { return out_; }

 private:
  BudgetBuffer& out_;
  StreamBound bound_;
};

}  // namespace

Result<BudgetBuffer> rebuildEntriesStream(BudgetAllocator* budget, std::string_view container,
                                          const StructuredFormat& format, StreamBound bound) {
  BudgetBuffer out(budget);
  VEX_TRY(rebuildEntriesStreamInto(budget, container, format, bound, out));
  return out;
}

Status rebuildEntriesStreamInto(BudgetAllocator* budget, std::string_view container, const StructuredFormat& format,
                                StreamBound bound, BudgetBuffer& output) {
  // Only the first four bytes are compared with the format's magic. The rest is parsed field by
  // field from offset 4.
  if (container.size() < 4 || container.substr(0, 4) != format.magic) return ErrorCode::UnsupportedSolidStream;
  ByteFields fields{container, 4};
  const uint64_t count = VEX_TRY(fields.varint());
  BoundStream out(output, bound);
  // The output opens with the entries-stream magic and the same count, whatever container magic
  // was read.
  VEX_TRY(out.append(kEntriesStreamMagic));
  VEX_TRY(out.varint(count));
  for (uint64_t index = 0; index < count; ++index) {
    // Each entry needs at least its kind byte. A count far larger than the container therefore
    // fails here as soon as the bytes run out, instead of looping on.
    if (fields.at == container.size()) return ErrorCode::TruncatedSolidEntry;
    const auto kind = static_cast<uint8_t>(container[fields.at++]);
    const std::string_view path = VEX_TRY(fields.string());
    VEX_TRY(checkEntryPath(path));
    const uint64_t mode = VEX_TRY(fields.varint());
    const uint64_t mtime = VEX_TRY(fields.varint());
    const bool file = kind != kStructuredDirectory;
    uint64_t size = 0;
    std::string_view payload;
    if (file) {
      // The size is read before the kind is checked, so an unknown kind fails only after its size
      // varint has parsed.
      size = VEX_TRY(fields.varint());
      if (kind != kStructuredRawFile && kind != kStructuredFrameFile) return ErrorCode::UnsupportedSolidEntryType;
      payload = VEX_TRY(fields.string());
      // A stored file's payload is its content, so its length must equal the declared size. A
      // frame's length has no such tie to size.
      if (kind == kStructuredRawFile && payload.size() != size) return ErrorCode::FileSizeMismatch;
    }
    // Stored and frame files both become kind 1 in the output, and directories become kind 0.
    const char kindByte = file ? 1 : 0;
    VEX_TRY(out.append(std::string_view(&kindByte, 1)));
    VEX_TRY(out.varint(path.size()));
    VEX_TRY(out.append(path));
    VEX_TRY(out.varint(mode));
    VEX_TRY(out.varint(mtime));
    if (!file) continue;
    VEX_TRY(out.varint(size));
    // The whole content is admitted against the bound before it is produced. The frame decoder
    // below writes into the buffer directly, not through the bound check.
    VEX_TRY(out.admit(size));
    if (kind == kStructuredRawFile) {
      VEX_TRY(out.append(payload));
      continue;
    }
    BufferTextSink sink(out.buffer());
    // size is also the decoder's limit, so a frame cannot write past it. A frame that yields fewer
    // bytes fails on this comparison.
    if (VEX_TRY(format.decodeFrame(budget, payload, size, sink)) != size) return ErrorCode::FileSizeMismatch;
  }
  // After count entries, the container must be consumed exactly.
  if (fields.at != container.size()) return ErrorCode::TrailingSolidBytes;
  return {};
}

Result<BudgetBuffer> decodeStructuredJsonlStream(BudgetAllocator* budget, std::string_view container,
                                                 StreamBound bound) {
  return rebuildEntriesStream(budget, container, kStructuredJsonlFormat, bound);
}

Result<StructuredWalk> StructuredWalk::open(BudgetAllocator* budget, SolidCursor& cursor,
                                            const StructuredFormat& format) {
  StructuredWalk walk(budget, cursor, format);
  VEX_TRY(readStreamMagic(cursor, format.magic));
  walk.count_ = VEX_TRY(cursor.readVarint());
  return walk;
}

Result<StructuredEntry> StructuredWalk::next() {
  StructuredEntry entry;
  entry.kind = VEX_TRY(cursor_->readByte());
  // The path is read through the walk's own path_ buffer. Path rules are left to the caller,
  // unlike in the rebuild.
  entry.path = VEX_TRY(readEntryPath(*cursor_, path_));
  entry.mode = VEX_TRY(cursor_->readVarint());
  entry.mtime = VEX_TRY(cursor_->readVarint());
  // Directories carry no size or payload, so skipPayload and passContent return at once for them.
  if (entry.kind == kStructuredDirectory) return entry;
  entry.size = VEX_TRY(cursor_->readVarint());
  if (entry.kind != kStructuredRawFile && entry.kind != kStructuredFrameFile) {
    return ErrorCode::UnsupportedSolidEntryType;
  }
  return entry;
}

Status StructuredWalk::skipPayload(const StructuredEntry& entry) {
  if (entry.kind == kStructuredDirectory) return {};
  // Every file payload is length-prefixed, so even a frame can be stepped over without being
  // decoded.
  const uint64_t length = VEX_TRY(cursor_->readVarint());
  if (entry.kind == kStructuredRawFile && length != entry.size) return ErrorCode::FileSizeMismatch;
  return cursor_->skip(length);
}

Status StructuredWalk::passContent(const StructuredEntry& entry, TextSink& sink) {
  if (entry.kind == kStructuredDirectory) return {};
  const uint64_t length = VEX_TRY(cursor_->readVarint());
  if (entry.kind == kStructuredRawFile) {
    if (length != entry.size) return ErrorCode::FileSizeMismatch;
    return cursor_->pass(length, sink);
  }
  uint64_t produced;
  // With a cursor decoder the frame is decoded in place. Otherwise it is copied whole into frame_
  // and handed to decodeFrame.
  if (format_->decodeFrameAt != nullptr) {
    produced = VEX_TRY(format_->decodeFrameAt(budget_, *cursor_, length, entry.size, sink));
  } else {
    // The length is checked against what remains before resizing, so a bogus length cannot
    // allocate a buffer larger than the region.
    if (length > cursor_->remaining()) return ErrorCode::TruncatedSolidEntry;
    VEX_TRY(frame_.resize(static_cast<size_t>(length)));
    VEX_TRY(cursor_->readExact(frame_.data(), frame_.size()));
    produced = VEX_TRY(format_->decodeFrame(budget_, frame_.view(), entry.size, sink));
    // Releasing the frame buffer after each entry means at most one frame's bytes are held.
    frame_.reset();
  }
  // The decoders stop at entry.size, so this comparison catches a frame that yields fewer bytes.
  if (produced != entry.size) return ErrorCode::FileSizeMismatch;
  return {};
}

Status StructuredWalk::finish() const {
  if (!cursor_->atEnd()) return ErrorCode::TrailingSolidBytes;
  return {};
}

Status StructuredWalk::digestStart(StreamDigest& digest) const {
  // The bytes fed here and in digestHeader are the ones rebuildEntriesStreamInto writes, in the
  // same order. Once each file's content is fed between headers, the digest equals that of the
  // rebuilt stream.
  VEX_TRY(digest.feed(kEntriesStreamMagic));
  return digestVarint(digest, count_);
}

Status StructuredWalk::digestHeader(StreamDigest& digest, const StructuredEntry& entry) {
  const bool file = entry.kind != kStructuredDirectory;
  const char kind = file ? 1 : 0;
  VEX_TRY(digest.feed(std::string_view(&kind, 1)));
  VEX_TRY(digestVarint(digest, entry.path.size()));
  VEX_TRY(digest.feed(entry.path));
  VEX_TRY(digestVarint(digest, entry.mode));
  VEX_TRY(digestVarint(digest, entry.mtime));
  if (file) VEX_TRY(digestVarint(digest, entry.size));
  return {};
}

}  // namespace vex

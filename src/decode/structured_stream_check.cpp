/*
 * Wraps StructuredWalk to check a container against its solid descriptor while it is walked.
 * Callers call open, then next and passContent for each entry, then finish. Headers and file
 * contents all go into one digest, with content routed through a TeeSink. The digest's running
 * count is held to the bound chosen in open.
 */
#include "decode/structured_stream_check.h"

#include "container/member_links.h"
#include "decode/digest_text.h"
#include "decode/stored_payload.h"
#include "decode/streamed_payload.h"

namespace vex {
namespace {

// The digest and an output side by side.
class TeeSink final : public TextSink {
 public:
  TeeSink(StreamDigest& digest, TextSink* output) : digest_(digest), output_(output) {}
  // Output is written before the digest is fed, so a failing output leaves that piece undigested.
  Status append(std::string_view text) override {
    if (output_ != nullptr) VEX_TRY(output_->append(text));
    return digest_.feed(text);
  }

 private:
  StreamDigest& digest_;
  TextSink* output_;
};

}  // namespace

CheckedStructuredWalk::CheckedStructuredWalk(BudgetAllocator* budget, const JsonValue& solid, uint64_t entryLimit)
    : budget_(budget), validator_(budget, entryLimit), solid_(&solid), rawSize_(descriptorUnsigned(solid, "raw_size")) {}

Status CheckedStructuredWalk::open(SolidCursor& cursor, const StructuredFormat& format) {
  // A declared raw_size is itself the bound, and passing it fails with SolidStreamSizeMismatch.
  // Without raw_size, the cap derived by undeclaredSolidStreamCap is used, and passing it fails
  // with StreamTooLong.
  if (rawSize_) {
    bound_ = StreamBound{*rawSize_, ErrorCode::SolidStreamSizeMismatch};
  } else {
    bound_ = StreamBound{VEX_TRY(undeclaredSolidStreamCap(*solid_)), ErrorCode::StreamTooLong};
  }
  walk_.emplace(VEX_TRY(StructuredWalk::open(budget_, cursor, format)));
  return walk_->digestStart(digest_);
}

Result<StructuredEntry> CheckedStructuredWalk::next() {
  const StructuredEntry entry = VEX_TRY(walk_->next());
  VEX_TRY(validator_.admitPath(entry.path));
  VEX_TRY(validator_.admitMode(entry.mode));
  const bool file = entry.kind != kStructuredDirectory;
  VEX_TRY(validator_.admitKind(file ? kMemberKindFile : kMemberKindDirectory, {}));
  VEX_TRY(StructuredWalk::digestHeader(digest_, entry));
  // count() is the number of stream bytes fed so far, headers included. The sum with this entry's
  // size is tested without overflow. For example, a limit of 1000 with 990 fed and a size of 20
  // fails before any content is decoded.
  const uint64_t fed = digest_.count();
  if (fed > bound_.limit || entry.size > bound_.limit - fed) return bound_.error;
  return entry;
}

Status CheckedStructuredWalk::passContent(const StructuredEntry& entry, TextSink* output) {
  TeeSink sink(digest_, output);
  return walk_->passContent(entry, sink);
}

Status CheckedStructuredWalk::finish() {
  VEX_TRY(walk_->finish());
  VEX_TRY(validator_.finish());
  // The bound only stops the stream from growing past raw_size. This comparison catches a stream
  // that ended short of it.
  if (rawSize_ && *rawSize_ != digest_.count()) return ErrorCode::SolidStreamSizeMismatch;
  uint8_t sha[kSha256Bytes];
  digest_.finish(sha);
  return checkSolidStreamDigest(*solid_, sha);
}

}  // namespace vex

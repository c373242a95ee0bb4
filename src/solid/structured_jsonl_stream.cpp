/*
 * Turns JSON-lines member texts into frames and a group's entries into a "VJQ1" container. A text
 * up to the segment target is transformed whole; a longer one, up to the largest text, is cut at
 * line ends into segments, each transformed and stored length-prefixed after the "JQF4" magic and
 * the segment count. frameJsonlMember keeps a frame only when it saves enough, JsonlFramer hands
 * it each file from buildStructuredContainer, and representationApplies checks the whole group
 * first.
 */
#include "solid/structured_jsonl_stream.h"

#include <cstring>

#include "core/varint.h"
#include "decode/jqf_decode.h"
#include "decode/structured_container.h"
#include "solid/jsonl_transform.h"

namespace vex {
namespace {

// Room a "JQF4" frame must keep below its limit after each block.
constexpr uint64_t kFrameHeadroom = 10;

// The end of the segment starting at `start`: just past the first line feed
// at or after start + 64 MiB - 1, or the end of the text.
size_t segmentEnd(std::string_view text, size_t start) {
  // Worked: in a 100 MiB text the first segment ends just past the first feed at or after 64 MiB -
  // 1; a remainder of 64 MiB or less becomes the last segment whole.
  if (text.size() - start <= kJsonlSegmentTarget) return text.size();
  const size_t feed = text.find('\n', start + kJsonlSegmentTarget - 1);
  return feed == std::string_view::npos ? text.size() : feed + 1;
}

bool representationApplies(std::span<const SourceEntry> entries) {
  bool anyFile = false;
  for (const SourceEntry& entry : entries) {
    if (entry.kind == SourceKind::Symlink) return false;
    if (entry.kind != SourceKind::File) continue;
    if (entry.size > kJsonlLargestText) return false;
    anyFile = true;
  }
  return anyFile;
}

// Offers each file's text to the transform.
class JsonlFramer final : public FileFramer {
 public:
  explicit JsonlFramer(BudgetAllocator* budget) : budget_(budget) {}
  Result<std::optional<BudgetBuffer>> frame(const SourceEntry& entry, std::string_view content) override {
    return frameJsonlMember(budget_, entry.size, content);
  }

 private:
  BudgetAllocator* budget_;
};

}  // namespace

Result<std::optional<BudgetBuffer>> buildJqf4Frame(BudgetAllocator* budget, std::string_view text) {
  if (text.size() > kJsonlLargestText) return std::optional<BudgetBuffer>();
  if (text.size() <= kJsonlSegmentTarget) return transformJsonlText(budget, text);
  // A segmented text must end in a line feed and hold no carriage return, so every segment, the
  // last included, ends in a line feed.
  if (text.back() != '\n' || std::memchr(text.data(), '\r', text.size()) != nullptr) {
    return std::optional<BudgetBuffer>();
  }
  BudgetArray<size_t> ends(budget);
  for (size_t start = 0; start < text.size();) VEX_TRY(ends.push(start = segmentEnd(text, start)));
  // A text barely over the target whose first feed past the cut point is its last byte yields a
  // single end, and is transformed whole as a bare block.
  if (ends.size() < 2) return transformJsonlText(budget, text);

  BudgetBuffer frame(budget);
  VEX_TRY(frame.append(kJqf4Magic));
  VEX_TRY(appendVarint(frame, ends.size()));
  size_t start = 0;
  for (const size_t end : ends) {
    std::optional<BudgetBuffer> block = VEX_TRY(transformJsonlText(budget, text.substr(start, end - start)));
    // One segment the transform refuses leaves the whole text stored as it is.
    if (!block) return std::optional<BudgetBuffer>();
    const uint64_t written = frame.size();
    const uint64_t length = block->size();
    // The checks are ordered so that no subtraction wraps.
    if (written > kJqf4FrameLimit || length > kJqf4FrameLimit - written ||
        kJqf4FrameLimit - written - length < kFrameHeadroom) {
      return std::optional<BudgetBuffer>();
    }
    VEX_TRY(appendLengthPrefixed(frame, block->view()));
    start = end;
  }
  return std::optional<BudgetBuffer>(std::move(frame));
}

Result<std::optional<BudgetBuffer>> frameJsonlMember(BudgetAllocator* budget, uint64_t size, std::string_view text) {
  std::optional<BudgetBuffer> frame = VEX_TRY(buildJqf4Frame(budget, text));
  // Worked: for a 1000-byte member a frame of 983 bytes is kept, while one of 984 bytes is dropped
  // because 984 + 16 reaches 1000.
  if (frame && frame->size() + kJsonlLeastSaving >= size) frame.reset();
  return frame;
}

Result<std::optional<StructuredJsonlBuild>> buildStructuredJsonlStream(BudgetAllocator* budget, const SystemIo& io,
                                                                        std::span<const SourceEntry> entries,
                                                                        MetadataProfile profile) {
  // A symbolic link, a file over kJsonlLargestText, or no regular file at all rules the group out
  // before any file is read.
  if (!representationApplies(entries)) return std::optional<StructuredJsonlBuild>();
  JsonlFramer framer(budget);
  return buildStructuredContainer(budget, io, entries, profile, kStructuredJsonlFormat.magic, framer);
}

}  // namespace vex

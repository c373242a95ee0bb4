#include "solid/structured_jsonl_stream.h"

#include <cstring>

#include "core/system_fd.h"
#include "core/varint.h"
#include "decode/jqf_decode.h"
#include "decode/stream_digest.h"
#include "decode/structured_container.h"
#include "solid/jsonl_transform.h"
#include "solid/solid_stream_digest.h"

namespace vex {
namespace {

constexpr size_t kReadPiece = 1048576;
// Room a "JQF4" frame must keep below its limit after each block.
constexpr uint64_t kFrameHeadroom = 10;

// The end of the segment starting at `start`: just past the first line feed
// at or after start + 64 MiB - 1, or the end of the text.
size_t segmentEnd(std::string_view text, size_t start) {
  if (text.size() - start <= kJsonlSegmentTarget) return text.size();
  const size_t feed = text.find('\n', start + kJsonlSegmentTarget - 1);
  return feed == std::string_view::npos ? text.size() : feed + 1;
}

Result<BudgetBuffer> readWholeFile(BudgetAllocator* budget, const SystemIo& io, const SourceEntry& entry) {
  SystemFd file(io, VEX_TRY(openCollectedFile(io, entry)));
  BudgetBuffer bytes = VEX_TRY(BudgetBuffer::allocate(budget, static_cast<size_t>(entry.size)));
  VEX_TRY(readSourceRange(io, file.get(), bytes.data(), entry.size, 0, kReadPiece));
  VEX_TRY(checkSourceEnd(io, file.get(), entry.size));
  return bytes;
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

// The common head of an entry in the container: kind, path, mode, mtime.
Status writeEntryHead(BudgetBuffer& out, uint8_t kind, const SourceEntry& entry, MetadataProfile profile) {
  VEX_TRY(out.append(std::string_view(reinterpret_cast<const char*>(&kind), 1)));
  VEX_TRY(appendUtf8LengthPrefixed(out, entry.memberPath));
  const uint8_t sourceKind = static_cast<uint8_t>(entry.kind);
  VEX_TRY(appendVarint(out, profiledMode(sourceKind, entry.mode, profile)));
  return appendVarint(out, profiledMtime(entry.mtimeNs, profile));
}

}  // namespace

Result<std::optional<BudgetBuffer>> buildJqf4Frame(BudgetAllocator* budget, std::string_view text) {
  if (text.size() > kJsonlLargestText) return std::optional<BudgetBuffer>();
  if (text.size() <= kJsonlSegmentTarget) return transformJsonlText(budget, text);
  if (text.back() != '\n' || std::memchr(text.data(), '\r', text.size()) != nullptr) {
    return std::optional<BudgetBuffer>();
  }
  BudgetArray<size_t> ends(budget);
  for (size_t start = 0; start < text.size();) VEX_TRY(ends.push(start = segmentEnd(text, start)));
  if (ends.size() < 2) return transformJsonlText(budget, text);

  BudgetBuffer frame(budget);
  VEX_TRY(frame.append(kJqf4Magic));
  VEX_TRY(appendVarint(frame, ends.size()));
  size_t start = 0;
  for (const size_t end : ends) {
    std::optional<BudgetBuffer> block = VEX_TRY(transformJsonlText(budget, text.substr(start, end - start)));
    if (!block) return std::optional<BudgetBuffer>();
    const uint64_t written = frame.size();
    const uint64_t length = block->size();
    if (written > kJqf4FrameLimit || length > kJqf4FrameLimit - written ||
        kJqf4FrameLimit - written - length < kFrameHeadroom) {
      return std::optional<BudgetBuffer>();
    }
    VEX_TRY(appendLengthPrefixed(frame, block->view()));
    start = end;
  }
  return std::optional<BudgetBuffer>(std::move(frame));
}

Result<std::optional<StructuredJsonlBuild>> buildStructuredJsonlStream(BudgetAllocator* budget, const SystemIo& io,
                                                                        std::span<const SourceEntry> entries,
                                                                        MetadataProfile profile) {
  if (!representationApplies(entries)) return std::optional<StructuredJsonlBuild>();
  StructuredJsonlBuild build;
  build.container = BudgetBuffer(budget);
  BudgetBuffer& out = build.container;
  StreamDigest digest;
  VEX_TRY(out.append(kStructuredJsonlFormat.magic));
  VEX_TRY(appendVarint(out, entries.size()));
  VEX_TRY(digest.feed("VSOL2"));
  VEX_TRY(digestVarint(digest, entries.size()));
  bool transformed = false;
  for (const SourceEntry& entry : entries) {
    if (entry.kind == SourceKind::Directory) {
      VEX_TRY(writeEntryHead(out, kStructuredDirectory, entry, profile));
      VEX_TRY(digestSolidEntryHeader(digest, entry, profile));
      continue;
    }
    if (entry.kind != SourceKind::File) return ErrorCode::UnsupportedSourceEntry;
    const BudgetBuffer content = VEX_TRY(readWholeFile(budget, io, entry));
    std::optional<BudgetBuffer> frame = VEX_TRY(buildJqf4Frame(budget, content.view()));
    const bool useFrame = frame && frame->size() + kJsonlLeastSaving < entry.size;
    transformed = transformed || useFrame;
    VEX_TRY(writeEntryHead(out, useFrame ? kStructuredFrameFile : kStructuredRawFile, entry, profile));
    VEX_TRY(appendVarint(out, entry.size));
    VEX_TRY(appendLengthPrefixed(out, useFrame ? frame->view() : content.view()));
    VEX_TRY(digestSolidEntryHeader(digest, entry, profile));
    VEX_TRY(digestVarint(digest, entry.size));
    VEX_TRY(digest.feed(content.view()));
  }
  if (!transformed) return std::optional<StructuredJsonlBuild>();
  build.entriesLength = digest.count();
  digest.finish(build.entriesDigest);
  return std::optional<StructuredJsonlBuild>(std::move(build));
}

}  // namespace vex

/*
 * Builds a structured container in one budgeted buffer while feeding a StreamDigest the bytes of
 * the "VSOL2" stream the container stands for, so that stream's length and SHA-256 come out
 * without the stream being built. buildStructuredContainer calls the helpers in order:
 * startStructuredContainer after the magic, then per entry either addStructuredDirectory or a file
 * head followed by digestStructuredFile, then finishStructuredBuild. The container receives a
 * file's frame whenever the FileFramer returns one, while the digest always takes the original
 * content, so both describe the same entries.
 */
#include "solid/structured_container_builder.h"

#include "core/system_fd.h"
#include "core/failure_detail.h"
#include "core/varint.h"
#include "decode/entry_stream.h"
#include "decode/structured_container.h"
#include "solid/solid_stream_digest.h"

namespace vex {
namespace {

constexpr size_t kReadPiece = 1048576;

}  // namespace

Result<BudgetBuffer> readCollectedContent(BudgetAllocator* budget, const SystemIo& io, const SourceEntry& entry) {
  SystemFd file(io, VEX_TRY(openCollectedFile(io, entry)));
  // The whole file is held in memory at once, sized by the collected size and charged to the
  // budget.
  BudgetBuffer bytes = VEX_TRY(BudgetBuffer::allocate(budget, static_cast<size_t>(entry.size)));
  VEX_TRY(readCollectedRange(io, entry, file.get(), bytes.data(), entry.size, 0, kReadPiece));
  // After entry.size bytes the file must end there; a file that grew or shrank since it was
  // collected is refused rather than stored in part.
  VEX_TRY(namingPath(checkSourceEnd(io, file.get(), entry.size), entry.memberPath));
  return bytes;
}

Status writeStructuredEntryHead(BudgetBuffer& out, uint8_t kind, const SourceEntry& entry, MetadataProfile profile) {
  // The kind byte leads each entry and says whether the bytes that follow are a directory, a raw
  // file or a frame.
  VEX_TRY(out.append(std::string_view(reinterpret_cast<const char*>(&kind), 1)));
  VEX_TRY(appendUtf8LengthPrefixed(out, entry.memberPath));
  const uint8_t sourceKind = static_cast<uint8_t>(entry.kind);
  // Mode and mtime pass through the profile, so the stored values are those the profile keeps, not
  // the raw ones.
  VEX_TRY(appendVarint(out, profiledMode(sourceKind, entry.mode, profile)));
  return appendVarint(out, profiledMtime(entry.mtimeNs, profile));
}

Status startStructuredContainer(BudgetBuffer& out, StreamDigest& digest, uint64_t count) {
  VEX_TRY(appendVarint(out, count));
  // The digest starts with the "VSOL2" magic rather than the container's own magic, since it
  // measures the stream the container decodes to.
  VEX_TRY(digest.feed(kEntriesStreamMagic));
  return digestVarint(digest, count);
}

Status addStructuredDirectory(BudgetBuffer& out, StreamDigest& digest, const SourceEntry& entry,
                              MetadataProfile profile) {
  VEX_TRY(writeStructuredEntryHead(out, kStructuredDirectory, entry, profile));
  return digestSolidEntryHeader(digest, entry, profile);
}

Status digestStructuredFile(StreamDigest& digest, const SourceEntry& entry, MetadataProfile profile,
                            std::string_view content) {
  VEX_TRY(digestSolidEntryHeader(digest, entry, profile));
  VEX_TRY(digestVarint(digest, entry.size));
  return digest.feed(content);
}

void finishStructuredBuild(StructuredContainerBuild& build, StreamDigest& digest) {
  // The count of bytes fed to the digest is the "VSOL2" stream's length.
  build.entriesLength = digest.count();
  digest.finish(build.entriesDigest);
}

Result<std::optional<StructuredContainerBuild>> buildStructuredContainer(BudgetAllocator* budget, const SystemIo& io,
                                                                         std::span<const SourceEntry> entries,
                                                                         MetadataProfile profile,
                                                                         std::string_view magic, FileFramer& framer) {
  StructuredContainerBuild build;
  build.container = BudgetBuffer(budget);
  BudgetBuffer& out = build.container;
  StreamDigest digest;
  VEX_TRY(out.append(magic));
  VEX_TRY(startStructuredContainer(out, digest, entries.size()));
  bool framed = false;
  for (const SourceEntry& entry : entries) {
    if (entry.kind == SourceKind::Directory) {
      VEX_TRY(addStructuredDirectory(out, digest, entry, profile));
      continue;
    }
    // Only directories and regular files are stored; any other kind stops the whole build.
    if (entry.kind != SourceKind::File) return ErrorCode::UnsupportedSourceEntry;
    const BudgetBuffer content = VEX_TRY(readCollectedContent(budget, io, entry));
    const std::optional<BudgetBuffer> frame = VEX_TRY(framer.frame(entry, content.view()));
    // framed remembers whether any file at all was framed; the kind byte records it per entry.
    framed = framed || frame.has_value();
    VEX_TRY(writeStructuredEntryHead(out, frame ? kStructuredFrameFile : kStructuredRawFile, entry, profile));
    // The original size is written even before a frame, so it is kept beside a frame of a
    // different length.
    VEX_TRY(appendVarint(out, entry.size));
    VEX_TRY(appendLengthPrefixed(out, frame ? frame->view() : content.view()));
    VEX_TRY(digestStructuredFile(digest, entry, profile, content.view()));
  }
  // No file framed: nullopt, and the buffer built so far is dropped without finishing the digest.
  if (!framed) return std::optional<StructuredContainerBuild>();
  finishStructuredBuild(build, digest);
  return std::optional<StructuredContainerBuild>(std::move(build));
}

}  // namespace vex

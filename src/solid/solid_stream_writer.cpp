/*
 * Writes one of three plain solid streams to a sink through a StreamWriter that digests and counts
 * every byte before passing it on, so the raw size and digest in SolidStreamFacts cover exactly
 * what the sink received. writeSolidStream picks the writer for the kind. Each writer writes its
 * magic first, then walks the entries. fileContent streams file bytes through one buffer that is
 * reused for every file. finish must come after the last byte, since it closes the digest.
 */
#include "solid/solid_stream_writer.h"

#include <fcntl.h>

#include <algorithm>

#include "core/system_fd.h"
#include "core/varint.h"
#include "decode/entry_stream.h"
#include "decode/stream_digest.h"
#include "pipeline/source_entry.h"

namespace vex {
namespace {

// The largest piece of file content held in memory at once.
constexpr size_t kReadPiece = 1048576;

class StreamWriter {
 public:
  StreamWriter(const SystemIo& io, BudgetAllocator* budget, SolidStreamSink& sink)
      : io_(io), budget_(budget), sink_(sink) {}

  // Every byte of the stream passes through here, so the digest's count is the stream's length; a
  // failing digest feed stops the write before the sink sees it.
  Status bytes(std::string_view data) {
    VEX_TRY(digest_.feed(data));
    return sink_.append(data);
  }
  Status byte(uint8_t value) { return bytes(std::string_view(reinterpret_cast<const char*>(&value), 1)); }
  // encodeVarint returns how many bytes of the buffer it filled, and only those are written.
  Status varint(uint64_t value) {
    uint8_t encoded[kMaxVarintBytes];
    return bytes(std::string_view(reinterpret_cast<const char*>(encoded), encodeVarint(value, encoded)));
  }
  // A length-prefixed text that must be UTF-8 (InvalidUtf8Path).
  Status text(std::string_view value) {
    VEX_TRY(checkUtf8Field(value));
    VEX_TRY(varint(value.size()));
    return bytes(value);
  }

  // A regular file's size and bytes, read through its file-system path in
  // pieces; it must still be the collected file, of the collected length.
  Status fileContent(const SourceEntry& entry, SolidStreamFacts& facts) {
    // The size goes out before the content, so the loop below must deliver exactly entry.size
    // bytes for the stream to stay readable.
    VEX_TRY(varint(entry.size));
    SystemFd file(io_, VEX_TRY(openCollectedFile(io_, entry)));
    // The buffer is allocated once, on the first non-empty file, at min(1 MiB, that file's size),
    // and reused for every later file; an empty file allocates nothing.
    if (piece_.empty() && entry.size > 0) {
      piece_ = VEX_TRY(BudgetBuffer::allocate(budget_, static_cast<size_t>(std::min<uint64_t>(kReadPiece, entry.size))));
    }
    // Consecutive ranges of at most the buffer's size: a 2.5 MiB file with a 1 MiB buffer takes
    // reads of 1 MiB, 1 MiB and 0.5 MiB at offsets 0, 1 MiB and 2 MiB.
    for (uint64_t offset = 0; offset < entry.size;) {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(piece_.size(), entry.size - offset));
      VEX_TRY(readCollectedRange(io_, entry, file.get(), piece_.data(), take, offset, take));
      VEX_TRY(bytes(std::string_view(piece_.data(), take)));
      offset += take;
    }
    // Written to while it was read: its bytes may be a mix of old and new.
    VEX_TRY(checkCollectedFileRead(io_, entry, file.get()));
    // The counts change only after the check passes, so a file that fails adds nothing to
    // contentBytes or files.
    facts.contentBytes += entry.size;
    ++facts.files;
    return {};
  }

  // rawSize counts magic, headers and contents alike, not only file bytes.
  void finish(SolidStreamFacts& facts) {
    facts.rawSize = digest_.count();
    digest_.finish(facts.digest);
  }

 private:
  const SystemIo& io_;
  BudgetAllocator* budget_;
  SolidStreamSink& sink_;
  StreamDigest digest_;
  BudgetBuffer piece_;
};

uint8_t kindByte(const SourceEntry& entry) { return static_cast<uint8_t>(entry.kind); }

// Carries no count and no names. Directories are counted but write nothing, and symlinks leave no
// trace. Any other kind fails with UnsupportedSourceEntry, after earlier entries' bytes have
// already reached the sink.
Status writeDataStream(StreamWriter& out, std::span<const SourceEntry> entries, SolidStreamFacts& facts) {
  VEX_TRY(out.bytes(kDataStreamMagic));
  for (const SourceEntry& entry : entries) {
    switch (entry.kind) {
      case SourceKind::File: VEX_TRY(out.fileContent(entry, facts)); break;
      case SourceKind::Directory: ++facts.directories; break;
      case SourceKind::Symlink: break;
      default: return ErrorCode::UnsupportedSourceEntry;
    }
  }
  return {};
}

// The count covers every entry, directories and links included. Each entry then has its fixed
// header and a tail that depends on its kind.
Status writeEntriesStream(StreamWriter& out, std::span<const SourceEntry> entries, MetadataProfile profile,
                          SolidStreamFacts& facts) {
  VEX_TRY(out.bytes(kEntriesStreamMagic));
  VEX_TRY(out.varint(entries.size()));
  for (const SourceEntry& entry : entries) {
    VEX_TRY(out.byte(kindByte(entry)));
    VEX_TRY(out.text(entry.memberPath));
    VEX_TRY(out.varint(profiledMode(kindByte(entry), entry.mode, profile)));
    VEX_TRY(out.varint(profiledMtime(entry.mtimeNs, profile)));
    switch (entry.kind) {
      case SourceKind::File: VEX_TRY(out.fileContent(entry, facts)); break;
      case SourceKind::Symlink: VEX_TRY(out.text(entry.linkTarget)); break;
      case SourceKind::Directory: ++facts.directories; break;
      default: return ErrorCode::UnsupportedSourceEntry;
    }
  }
  return {};
}

// Both the applicability test and the delta range are checked before any byte is written, so these
// two errors leave the sink empty.
Status writeCompactStream(StreamWriter& out, std::span<const SourceEntry> entries, MetadataProfile profile,
                          SolidStreamFacts& facts) {
  if (!compactStreamApplies(entries)) return ErrorCode::UnsupportedSolidStream;
  const SourceEntry& directory = entries[0];
  const SourceEntry& file = entries[1];
  const uint64_t directoryMtime = profiledMtime(directory.mtimeNs, profile);
  const uint64_t fileMtime = profiledMtime(file.mtimeNs, profile);
  // Two uint64 mtimes can be further apart than int64 can hold, so the difference is taken in 128
  // bits: a directory at 0 and a file at 2^63 give 2^63, above INT64_MAX, and are rejected.
  const __int128 delta = static_cast<__int128>(fileMtime) - static_cast<__int128>(directoryMtime);
  if (delta > INT64_MAX || delta < INT64_MIN) return ErrorCode::InvalidMtimeDelta;
  VEX_TRY(out.bytes(kCompactStreamMagic));
  VEX_TRY(out.text(directory.memberPath));
  VEX_TRY(out.varint(profiledMode(kindByte(directory), directory.mode, profile)));
  VEX_TRY(out.varint(profiledMode(kindByte(file), file.mode, profile)));
  VEX_TRY(out.varint(directoryMtime));
  VEX_TRY(out.varint(foldMtimeDelta(static_cast<int64_t>(delta))));
  // compactStreamApplies guarantees the directory prefix and the slash, so the offset is in range:
  // "a" and "a/b.txt" store "b.txt".
  VEX_TRY(out.text(file.memberPath.substr(directory.memberPath.size() + 1)));
  // The directory is counted, but only the file has content to read.
  ++facts.directories;
  return out.fileContent(file, facts);
}

}  // namespace

// Every kind but Data, Compact included, gets "entries-v2".
std::string_view solidStreamWord(SolidStreamKind kind) { return kind == SolidStreamKind::Data ? "data-v1" : "entries-v2"; }

// For negative d, ~d read as unsigned equals -d-1, giving 2(-d-1)+1 = -2d-1 without negating d: -1
// folds to 1, -3 to 5, and 3 to 6. INT64_MIN folds to 2^64-1 without overflow.
uint64_t foldMtimeDelta(int64_t delta) {
  return delta >= 0 ? 2 * static_cast<uint64_t>(delta) : 2 * (~static_cast<uint64_t>(delta)) + 1;
}

bool compactStreamApplies(std::span<const SourceEntry> entries) {
  if (entries.size() != 2 || entries[0].kind != SourceKind::Directory || entries[1].kind != SourceKind::File) {
    return false;
  }
  const std::string_view directory = entries[0].memberPath;
  const std::string_view file = entries[1].memberPath;
  // The length test keeps the name non-empty, the slash test rejects "d" with "dx/y", and the find
  // rejects "d/x/y", which does not lie directly inside "d".
  return file.size() > directory.size() + 1 && file.substr(0, directory.size()) == directory &&
         file[directory.size()] == '/' && file.find('/', directory.size() + 1) == std::string_view::npos;
}

// Facts are returned only on success; on an error the sink may already hold the start of the
// stream.
Result<SolidStreamFacts> writeSolidStream(const SystemIo& io, BudgetAllocator* budget, SolidStreamKind kind,
                                          std::span<const SourceEntry> entries, MetadataProfile profile,
                                          SolidStreamSink& sink) {
  StreamWriter out(io, budget, sink);
  SolidStreamFacts facts;
  switch (kind) {
    case SolidStreamKind::Data: VEX_TRY(writeDataStream(out, entries, facts)); break;
    case SolidStreamKind::Entries: VEX_TRY(writeEntriesStream(out, entries, profile, facts)); break;
    case SolidStreamKind::Compact: VEX_TRY(writeCompactStream(out, entries, profile, facts)); break;
  }
  // Runs after the kind's writer, so the digest covers the whole stream.
  out.finish(facts);
  return facts;
}

}  // namespace vex

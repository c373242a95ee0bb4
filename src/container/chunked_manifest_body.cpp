// The body of a chunked binary manifest: file table, then chunk table. The
// rebuilt JSON lists the chunks before the files, so the file table is walked
// twice: once to find the chunk table, once to write the file objects. For a
// reader of the members only, chunk objects and the files' chunk ids are read
// and checked but not written.
#include <cstring>

#include "container/binary_manifest.h"
#include "container/binary_manifest_body.h"
#include "container/manifest_json.h"
#include "container/member_links.h"
#include "core/archive_path.h"
#include "core/json_value.h"
#include "core/utf8.h"
#include "core/varint.h"

namespace vex {
namespace {

using namespace manifest_flags;

enum class FileTableForm { Plain, MtimeModes, Compact };

// One file-table entry up to its mtime; the kind-specific fields follow.
struct EntryHead {
  uint8_t kind = 0;
  uint64_t prefixLength = 0;    // compact form only
  std::string_view pathBytes;   // the whole path, or the compact form's suffix
  bool modeStored = true;
  uint64_t mode = 0;
  uint64_t mtime = 0;
};

struct ChunkFacts {
  uint8_t digest[32];
  uint64_t rawSize;
};

// The most text one chunk id in a file's list takes: 20 digits and a comma.
constexpr uint64_t kChunkIdTextBound = 21;
// A chunk object is written as one TextPiece, so it is never longer.
constexpr uint64_t kChunkObjectTextBound = TextPiece::kCapacity;

class ChunkedBodyDecoder {
 public:
  ChunkedBodyDecoder(BudgetAllocator* budget, const BinaryManifestHeader& header)
      : header_(header),
        data_(header.bytes),
        flags_(header.flags),
        hollow_(header.parts == ManifestParts::Members),
        out_(budget),
        chunkFacts_(budget),
        previousPath_(budget) {
    if (flags_ & kChunkCompactFileTable) {
      form_ = FileTableForm::Compact;
    } else if (flags_ & kChunkMtimeModes) {
      form_ = FileTableForm::MtimeModes;
    } else {
      form_ = FileTableForm::Plain;
    }
  }

  Result<BudgetBuffer> run() {
    size_t cursor = header_.bodyStart;
    const uint64_t chunkSize = VEX_TRY(readVarint(data_, cursor));
    const uint64_t rawBytes = VEX_TRY(readVarint(data_, cursor));
    VEX_TRY(out_.reserve(219));
    // Rebuilt text runs to three or four times the binary form; growing a
    // multi-megabyte buffer costs a copy into fresh pages, so ask for four.
    // Without the chunk objects only the file table is written, whose size
    // is known once it has been walked.
    if (!hollow_) VEX_TRY(reserveRebuiltText(out_, 4 * (data_.size() - header_.bodyStart)));
    VEX_TRY(out_.append("{\"chunker\":{\"cdc_avg\":0,\"cdc_max\":0,\"cdc_min\":0,\"chunk_size\":"));
    VEX_TRY(appendDecimal(out_, chunkSize));
    VEX_TRY(out_.append(",\"chunker\":\"fixed\",\"raw_bytes\":"));
    VEX_TRY(appendDecimal(out_, rawBytes));
    VEX_TRY(out_.append("},\"chunks\":["));

    const size_t fileTableStart = cursor;
    VEX_TRY(walkFileTable(cursor, false));
    const size_t fileTableEnd = cursor;
    VEX_TRY(decodeChunkTable(cursor));
    const size_t chunkTableEnd = cursor;
    if (hollow_) VEX_TRY(reserveRebuiltText(out_, 4 * (fileTableEnd - fileTableStart)));

    VEX_TRY(out_.append("]"));
    VEX_TRY(appendRebuiltMembersBeforeFiles(out_, flags_));
    size_t second = fileTableStart;
    VEX_TRY(walkFileTable(second, true));
    if (second != fileTableEnd) return ErrorCode::TrailingBinaryFileTable;
    if (chunkTableEnd != data_.size()) return ErrorCode::TrailingBinaryManifestBytes;
    VEX_TRY(appendRebuiltMembersAfterFiles(out_, header_.policy));
    VEX_TRY(appendRebuiltClosing(out_, header_.sourceName, "chunked"));
    if (hollow_ && out_.size() + omittedBound_ > kJsonTextLimit) return wholeText();
    VEX_TRY(out_.shrinkToFit());
    return std::move(out_);
  }

 private:
  // The whole text, for a manifest whose text without the chunks might fit
  // the JSON reader when the whole text would not.
  Result<BudgetBuffer> wholeText() {
    BudgetAllocator* budget = out_.budget();
    out_.reset();
    chunkFacts_.reset();
    BinaryManifestHeader whole = header_;
    whole.parts = ManifestParts::All;
    return ChunkedBodyDecoder(budget, whole).run();
  }

  Status readEntryHead(size_t& cursor, uint64_t previousPathLength, uint64_t previousMtime, EntryHead& entry) {
    entry.kind = VEX_TRY(readManifestByte(data_, cursor));
    if (entry.kind != kMemberKindDirectory && entry.kind != kMemberKindFile && entry.kind != kMemberKindSymlink) {
      return ErrorCode::UnsupportedBinaryManifestEntry;
    }
    if (form_ == FileTableForm::Compact) {
      entry.prefixLength = VEX_TRY(readVarint(data_, cursor));
      if (entry.prefixLength > previousPathLength) return ErrorCode::InvalidBinaryPathPrefix;
      const uint64_t suffixLength = VEX_TRY(readVarint(data_, cursor));
      entry.pathBytes = VEX_TRY(readManifestBytes(data_, cursor, suffixLength));
      const uint64_t presence = VEX_TRY(readVarint(data_, cursor));
      if (presence > 7) return ErrorCode::UnsupportedBinaryManifestEntry;
      entry.modeStored = (presence & 1) != 0;
      entry.mode = entry.modeStored ? VEX_TRY(readVarint(data_, cursor)) : compactDefaultMode(entry.kind);
      entry.mtime = VEX_TRY(readMtimeField(data_, cursor, previousMtime, presence));
      return {};
    }
    entry.pathBytes = VEX_TRY(readUtf8String(data_, cursor));
    entry.mode = VEX_TRY(readVarint(data_, cursor));
    if (form_ == FileTableForm::Plain) {
      entry.mtime = VEX_TRY(readVarint(data_, cursor));
    } else {
      const uint64_t mtimeMode = VEX_TRY(readVarint(data_, cursor));
      entry.mtime = VEX_TRY(readMtimeField(data_, cursor, previousMtime, mtimeMode << 1));
    }
    return {};
  }

  uint64_t compactDefaultMode(uint8_t kind) const {
    if (kind == kMemberKindDirectory) return defaultDirectoryMode_;
    if (kind == kMemberKindFile) return defaultFileMode_;
    return 0777;
  }

  // The first walk only checks structure; the second also checks paths and
  // modes and writes one file object per entry.
  Status walkFileTable(size_t& cursor, bool write) {
    const uint64_t count = VEX_TRY(readVarint(data_, cursor));
    if (form_ == FileTableForm::Compact) {
      defaultDirectoryMode_ = VEX_TRY(readVarint(data_, cursor));
      defaultFileMode_ = VEX_TRY(readVarint(data_, cursor));
    }
    uint64_t previousPathLength = 0;
    uint64_t previousMtime = 0;
    previousPath_.clear();
    EntryHead entry;
    for (uint64_t index = 0; index < count; ++index) {
      VEX_TRY(readEntryHead(cursor, previousPathLength, previousMtime, entry));
      previousMtime = entry.mtime;
      if (form_ == FileTableForm::Compact) {
        previousPathLength = entry.prefixLength + entry.pathBytes.size();
      }
      if (!write) {
        VEX_TRY(skipEntryTail(cursor, entry.kind));
        continue;
      }
      std::string_view path = entry.pathBytes;
      if (form_ == FileTableForm::Compact) {
        VEX_TRY(previousPath_.resize(entry.prefixLength));
        VEX_TRY(previousPath_.append(entry.pathBytes));
        path = previousPath_.view();
      }
      VEX_TRY(writeEntry(cursor, index, path, entry));
    }
    return {};
  }

  Status skipEntryTail(size_t& cursor, uint8_t kind) {
    if (kind == kMemberKindFile) {
      VEX_TRY(readVarint(data_, cursor));
      const uint64_t chunkCount = VEX_TRY(readVarint(data_, cursor));
      for (uint64_t i = 0; i < chunkCount; ++i) VEX_TRY(readVarint(data_, cursor));
    } else if (kind == kMemberKindSymlink) {
      VEX_TRY(readUtf8String(data_, cursor));
    }
    return {};
  }

  Status writeEntry(size_t& cursor, uint64_t index, std::string_view path, const EntryHead& entry) {
    VEX_TRY(checkArchivePath(path));
    // Whole paths of the other forms were checked when they were read.
    if (form_ == FileTableForm::Compact) VEX_TRY(checkUtf8Field(path));
    if ((flags_ & kEntryRepresentation3) && entry.mode > 0777) return ErrorCode::UnsupportedBinaryManifestEntry;
    VEX_TRY(out_.append(index == 0 ? "{\"path\":" : ",{\"path\":"));
    VEX_TRY(appendJsonString(out_, path));
    if (entry.kind == kMemberKindSymlink) return writeSymlinkEntryJson(cursor, entry.mode, entry.mtime);
    TextPiece piece;
    piece.add(entry.kind == kMemberKindDirectory ? ",\"type\":\"dir\"" : ",\"type\":\"file\"");
    if (entry.mode != defaultModeForKind(entry.kind)) piece.add(",\"mode\":").addDecimal(entry.mode);
    if (entry.mtime != 0) piece.add(",\"mtime_ns\":").addDecimal(entry.mtime);
    if (entry.kind != kMemberKindFile) return piece.add("}").appendTo(out_);
    piece.add(",\"size\":").addDecimal(VEX_TRY(readVarint(data_, cursor))).add(",\"chunks\":[");
    const uint64_t chunkCount = VEX_TRY(readVarint(data_, cursor));
    if (hollow_) {
      for (uint64_t i = 0; i < chunkCount; ++i) VEX_TRY(readVarint(data_, cursor));
      omittedBound_ += chunkCount * kChunkIdTextBound;
      return piece.add("]}").appendTo(out_);
    }
    for (uint64_t i = 0; i < chunkCount; ++i) {
      // Long chunk lists go out in runs that keep the piece within its bounds.
      if (piece.view().size() > TextPiece::kCapacity - 32) {
        VEX_TRY(piece.appendTo(out_));
        piece = TextPiece();
      }
      if (i != 0) piece.add(",");
      piece.addDecimal(VEX_TRY(readVarint(data_, cursor)));
    }
    return piece.add("]}").appendTo(out_);
  }

  // The rest of a symbolic link's file object, from its stored target.
  Status writeSymlinkEntryJson(size_t& cursor, uint64_t mode, uint64_t mtime) {
    if (!(flags_ & kEntryRepresentation3)) return ErrorCode::UnsupportedBinaryManifestEntry;
    std::string_view target = VEX_TRY(readUtf8String(data_, cursor));
    if (!linkTargetAcceptable(target)) return ErrorCode::UnsafeLinkTarget;
    VEX_TRY(out_.append(",\"type\":\"symlink\""));
    if (mode != 0777) VEX_TRY(appendModeJson(out_, mode));
    if (mtime != 0) VEX_TRY(appendMtimeJson(out_, mtime));
    VEX_TRY(out_.append(",\"link_target\":"));
    VEX_TRY(appendJsonString(out_, target));
    return out_.append("}");
  }

  Status decodeChunkTable(size_t& cursor) {
    const uint64_t count = VEX_TRY(readVarint(data_, cursor));
    for (uint64_t id = 0; id < count; ++id) {
      const uint8_t kindByte = VEX_TRY(readManifestByte(data_, cursor));
      if (kindByte > static_cast<uint8_t>(ChunkKind::RefDeltaBasic)) return ErrorCode::UnsupportedChunkMode;
      const auto kind = static_cast<ChunkKind>(kindByte);
      ChunkFacts facts;
      uint64_t storedSize = 0;
      uint64_t offset = 0;
      uint64_t basis = 0;
      const bool referencing = kind == ChunkKind::CdcDup || kind == ChunkKind::RefPatchBasic ||
                               kind == ChunkKind::RefDeltaBasic;
      if (kind == ChunkKind::CdcDup && (flags_ & kChunkCompactDuplicates)) {
        basis = VEX_TRY(readVarint(data_, cursor));
        if (basis >= id) return ErrorCode::InvalidBinaryChunkDigestRef;
        if (!hollow_) facts = chunkFactsOf(basis);
      } else {
        facts.rawSize = VEX_TRY(readVarint(data_, cursor));
        storedSize = VEX_TRY(readVarint(data_, cursor));
        offset = VEX_TRY(readVarint(data_, cursor));
        VEX_TRY(readDigest(cursor, id, facts.digest));
        if (referencing) basis = VEX_TRY(readVarint(data_, cursor));
      }
      if (hollow_) {
        omittedBound_ += kChunkObjectTextBound;
        continue;
      }
      VEX_TRY(chunkFacts_.append(std::string_view(reinterpret_cast<const char*>(&facts), sizeof(facts))));
      VEX_TRY(writeChunkObject(id, kind, facts, storedSize, offset, referencing, basis));
    }
    return {};
  }

  ChunkFacts chunkFactsOf(uint64_t id) const {
    ChunkFacts facts;
    std::memcpy(&facts, chunkFacts_.data() + id * sizeof(ChunkFacts), sizeof(facts));
    return facts;
  }

  Status readDigest(size_t& cursor, uint64_t id, uint8_t (&digest)[32]) {
    if (flags_ & kChunkDigestReferences) {
      const uint64_t reference = VEX_TRY(readVarint(data_, cursor));
      if (reference != 0) {
        if (reference - 1 >= id) return ErrorCode::InvalidBinaryChunkDigestRef;
        // Chunk facts are kept only for the text.
        if (!hollow_) std::memcpy(digest, chunkFactsOf(reference - 1).digest, 32);
        return {};
      }
    }
    std::string_view bytes = VEX_TRY(readManifestBytes(data_, cursor, 32));
    if (!hollow_) std::memcpy(digest, bytes.data(), 32);
    return {};
  }

  Status writeChunkObject(uint64_t id, ChunkKind kind, const ChunkFacts& facts, uint64_t storedSize, uint64_t offset,
                          bool referencing, uint64_t basis) {
    TextPiece piece;
    piece.add(id == 0 ? "{\"id\":" : ",{\"id\":").addDecimal(id);
    piece.add(",\"mode\":\"").add(chunkKindName(kind)).add("\",\"offset\":");
    if (offset == 0 && storedSize == 0) {
      piece.add("null");
    } else {
      piece.addDecimal(offset);
    }
    piece.add(",\"raw_sha256\":").addHexString(std::string_view(reinterpret_cast<const char*>(facts.digest), 32));
    piece.add(",\"raw_size\":").addDecimal(facts.rawSize).add(",\"stored_size\":").addDecimal(storedSize);
    if (referencing) piece.add(",\"basis_chunk_id\":").addDecimal(basis);
    if (kind == ChunkKind::RefPatchBasic) {
      piece.add(",\"delta_encoding\":\"same-size-patch-v1\",\"payload_codec\":\"zstd\",\"payload_zstd_level\":9");
    } else if (kind == ChunkKind::RefDeltaBasic) {
      piece.add(",\"delta_encoding\":\"copy-insert-run-v1\",\"payload_codec\":\"zstd\",\"payload_zstd_level\":9");
    }
    piece.add("}");
    return piece.appendTo(out_);
  }

  const BinaryManifestHeader& header_;
  std::string_view data_;
  uint64_t flags_;
  bool hollow_;  // chunk objects and chunk ids are checked, not written
  uint64_t omittedBound_ = 0;  // at most this much text was left out
  FileTableForm form_;
  uint64_t defaultDirectoryMode_ = 0;
  uint64_t defaultFileMode_ = 0;
  BudgetBuffer out_;
  BudgetBuffer chunkFacts_;     // ChunkFacts by chunk id
  BudgetBuffer previousPath_;   // compact form, second walk
};

}  // namespace

Result<BudgetBuffer> decodeChunkedBinaryManifest(BudgetAllocator* budget, const BinaryManifestHeader& header) {
  ChunkedBodyDecoder decoder(budget, header);
  return decoder.run();
}

}  // namespace vex

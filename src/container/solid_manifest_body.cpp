// The body of a solid binary manifest: sizes, stream and frame description,
// digest, metadata profile and the entry table, rebuilt in one pass.
#include <optional>

#include "container/binary_manifest.h"
#include "container/binary_manifest_body.h"
#include "container/manifest_json.h"
#include "container/member_links.h"
#include "core/archive_path.h"
#include "core/varint.h"

namespace vex {
namespace {

using namespace manifest_flags;

// The solid description read from the body; the initializers are the values a field takes when a
// flag implies it instead of the body storing it, such as one file, one directory, Brotli quality
// 11 at offset 8 and the entries-v2 stream.
struct SolidDescription {
  uint64_t rawBytes = 0;
  uint64_t fileCount = 1;
  uint64_t directoryCount = 1;
  uint64_t stream = 1;  // 0 "data-v1", 1 "entries-v2"
  uint64_t frameKind = static_cast<uint64_t>(SolidFrameKind::SolidBrFrame);
  uint64_t codecCode = 7;
  uint64_t level = 11;
  uint64_t offset = 8;
  std::optional<uint64_t> storedSize;
  std::optional<uint64_t> rawSize;
  std::string_view digest;
  uint64_t profile = 0;  // 0 exact, 1 seconds, 2 content
};

// Rebuilds the JSON manifest from a solid binary body with a single cursor over header.bytes;
// entries are appended to out_ as they are read, so out_ grows in the order of the JSON layout.
class SolidBodyDecoder {
 public:
  SolidBodyDecoder(BudgetAllocator* budget, const BinaryManifestHeader& header)
      : header_(header), data_(header.bytes), flags_(header.flags), out_(budget), previousPath_(budget) {}

  // The order of appends is the JSON layout: the description is read before anything is written
  // because raw_bytes opens the output, and the entries sit between the members placed before and
  // after the file list. Body bytes left after the entry table fail with
  // TrailingBinaryManifestBytes.
  Result<BudgetBuffer> run() {
    size_t cursor = header_.bodyStart;
    VEX_TRY(readDescription(cursor));
    VEX_TRY(out_.reserve(191));
    VEX_TRY(out_.append("{\"chunker\":{\"chunker\":\"solid\",\"raw_bytes\":"));
    VEX_TRY(appendDecimal(out_, solid_.rawBytes));
    VEX_TRY(out_.append("},\"chunks\":[]"));
    VEX_TRY(appendRebuiltMembersBeforeFiles(out_, flags_));
    VEX_TRY(readEntries(cursor));
    if (cursor != data_.size()) return ErrorCode::TrailingBinaryManifestBytes;
    VEX_TRY(appendRebuiltMembersAfterFiles(out_, header_.policy));
    VEX_TRY(writeSolidObject());
    VEX_TRY(appendRebuiltClosing(out_, header_.sourceName, "solid"));
    VEX_TRY(out_.shrinkToFit());
    return std::move(out_);
  }

 private:
  // Each flag replaces one stored field with an implied value, and the cursor moves only over
  // stored fields, so a flag that disagrees with the body shifts every later read.
  Status readDescription(size_t& cursor) {
    solid_.rawBytes = VEX_TRY(readVarint(data_, cursor));
    // kSolidSingleFile is tested first: one file and no directory; kSolidOneFileOneDirectory keeps
    // the defaults of one of each.
    if (flags_ & kSolidSingleFile) {
      solid_.fileCount = 1, solid_.directoryCount = 0;
    } else if (!(flags_ & kSolidOneFileOneDirectory)) {
      solid_.fileCount = VEX_TRY(readVarint(data_, cursor));
      solid_.directoryCount = VEX_TRY(readVarint(data_, cursor));
    }
    if (!(flags_ & kSolidEntriesStream)) {
      solid_.stream = VEX_TRY(readVarint(data_, cursor));
      if (solid_.stream > 1) return ErrorCode::UnsupportedSolidStream;
    }
    // Dropping the entry table is accepted only with the entries-v2 stream.
    if ((flags_ & kSolidNoEntryTable) && solid_.stream == 0) return ErrorCode::UnsupportedBinaryManifest;

    if (flags_ & kSolidBrotliFrame) {
      // Brotli quality 11 at offset 8: the defaults above.
    } else if (flags_ & (kSolidMcmM6 | kSolidMcmH6)) {
      solid_.frameKind = static_cast<uint64_t>(SolidFrameKind::SolidMcmFrame);
      solid_.codecCode = (flags_ & kSolidMcmM6) ? 9 : 10;
    } else {
      solid_.frameKind = VEX_TRY(readVarint(data_, cursor));
      if (solid_.frameKind > static_cast<uint64_t>(SolidFrameKind::StructCsv)) return ErrorCode::UnsupportedSolidMode;
      solid_.codecCode = VEX_TRY(readVarint(data_, cursor));
      if (solid_.codecCode != 9 && solid_.codecCode != 10) solid_.level = VEX_TRY(readVarint(data_, cursor));
      // Codes 5 to 10 imply offset 8; codes 1 to 4, and invalid codes, store it.
      if (solid_.codecCode < 5 || solid_.codecCode > 10) solid_.offset = VEX_TRY(readVarint(data_, cursor));
    }
    // Runs after every branch, so a stored code 9 or 10 and the MCM flags give the same levels, 6
    // and 16, which appendCodecMembers turns into m6 and h6.
    if (solid_.codecCode == 9) solid_.level = 6;
    if (solid_.codecCode == 10) solid_.level = 16;

    if (!(flags_ & kSolidNoStoredSize)) solid_.storedSize = VEX_TRY(readVarint(data_, cursor));
    if (!(flags_ & kSolidNoRawSize)) solid_.rawSize = VEX_TRY(readVarint(data_, cursor));
    // The digest is 16, 24 or 32 raw bytes; kSolidDigest16 is tested first, so it wins when both
    // width flags are set.
    const uint64_t digestBytes = (flags_ & kSolidDigest16) ? 16 : (flags_ & kSolidDigest24) ? 24 : 32;
    solid_.digest = VEX_TRY(readManifestBytes(data_, cursor, digestBytes));
    // A stored profile overrides the seconds flag; values above 2 are refused here so
    // writeSolidObject can index its word table with them.
    if (flags_ & kSolidProfileStored) {
      solid_.profile = VEX_TRY(readVarint(data_, cursor));
      if (solid_.profile > 2) return ErrorCode::UnsupportedMetadataProfile;
    } else if (flags_ & kSolidSecondsProfile) {
      solid_.profile = 1;
    }
    return {};
  }

  // Under entry representation 3 modes are limited to permission bits: 0o755 passes, 0o1755 is
  // refused.
  Status checkMode(uint64_t mode) const {
    if ((flags_ & kEntryRepresentation3) && mode > 0777) return ErrorCode::UnsupportedBinaryManifestEntry;
    return {};
  }

  // The flags are tested in this order, so a body marked both without entry table and single file
  // reads no entries.
  Status readEntries(size_t& cursor) {
    if (flags_ & kSolidNoEntryTable) return {};
    if (flags_ & kSolidSingleFile) return readSingleFile(cursor);
    if (flags_ & kSolidCompactEntries) return readCompactEntries(cursor);
    return readPlainEntries(cursor);
  }

  // The path is the header's source name and the size is the description's raw byte count; only
  // mode and mtime are stored in the body.
  Status readSingleFile(size_t& cursor) {
    const std::string_view path = header_.sourceName;
    if (path.empty()) return ErrorCode::UnsupportedBinaryManifest;
    VEX_TRY(checkArchivePath(path));
    VEX_TRY(checkUtf8Field(path));
    const uint64_t mode = VEX_TRY(readVarint(data_, cursor));
    VEX_TRY(checkMode(mode));
    const uint64_t mtime = VEX_TRY(readVarint(data_, cursor));
    return writeEntryJson(0, kMemberKindFile, path, mode, mtime, solid_.rawBytes, std::nullopt);
  }

  Status readPlainEntries(size_t& cursor) {
    const uint64_t count = VEX_TRY(readVarint(data_, cursor));
    for (uint64_t index = 0; index < count; ++index) {
      const uint8_t kind = VEX_TRY(readManifestByte(data_, cursor));
      const std::string_view path = VEX_TRY(readUtf8String(data_, cursor));
      VEX_TRY(checkArchivePath(path));
      const uint64_t mode = VEX_TRY(readVarint(data_, cursor));
      VEX_TRY(checkMode(mode));
      const uint64_t mtime = VEX_TRY(readVarint(data_, cursor));
      std::optional<uint64_t> size;
      std::optional<std::string_view> target;
      VEX_TRY(readKindFields(cursor, kind, size, target));
      VEX_TRY(writeEntryJson(index, kind, path, mode, mtime, size, target));
    }
    return {};
  }

  // Paths are front-coded against the previous entry: with previous path a/b/c, prefix length 4
  // and suffix d, the path becomes a/b/d. A mode is stored only when bit 0 of the presence value
  // is set, otherwise the kind's default applies, and each mtime is read with the previous entry's
  // mtime handed in.
  Status readCompactEntries(size_t& cursor) {
    const uint64_t count = VEX_TRY(readVarint(data_, cursor));
    const uint64_t defaultDirectoryMode = VEX_TRY(readVarint(data_, cursor));
    const uint64_t defaultFileMode = VEX_TRY(readVarint(data_, cursor));
    uint64_t previousMtime = 0;
    previousPath_.clear();
    for (uint64_t index = 0; index < count; ++index) {
      const uint8_t kind = VEX_TRY(readManifestByte(data_, cursor));
      const uint64_t prefixLength = VEX_TRY(readVarint(data_, cursor));
      // Checked before the resize, so the kept prefix is always bytes of the previous path.
      if (prefixLength > previousPath_.size()) return ErrorCode::InvalidBinaryPathPrefix;
      const uint64_t suffixLength = VEX_TRY(readVarint(data_, cursor));
      const std::string_view suffix = VEX_TRY(readManifestBytes(data_, cursor, suffixLength));
      VEX_TRY(previousPath_.resize(prefixLength));
      VEX_TRY(previousPath_.append(suffix));
      // The view points into previousPath_, which the next entry rewrites, so it is used only
      // within this iteration.
      const std::string_view path = previousPath_.view();
      VEX_TRY(checkArchivePath(path));
      VEX_TRY(checkUtf8Field(path));
      const uint64_t presence = VEX_TRY(readVarint(data_, cursor));
      // Presence values above 7 are refused; the value is also handed to readMtimeField.
      if (presence > 7) return ErrorCode::UnsupportedBinaryManifestEntry;
      uint64_t mode;
      switch (kind) {
        case kMemberKindDirectory: mode = defaultDirectoryMode; break;
        case kMemberKindFile: mode = defaultFileMode; break;
        case kMemberKindSymlink: mode = 0777; break;
        default: return ErrorCode::UnsupportedSourceEntry;
      }
      if (presence & 1) mode = VEX_TRY(readVarint(data_, cursor));
      VEX_TRY(checkMode(mode));
      const uint64_t mtime = VEX_TRY(readMtimeField(data_, cursor, previousMtime, presence));
      previousMtime = mtime;
      std::optional<uint64_t> size;
      std::optional<std::string_view> target;
      VEX_TRY(readKindFields(cursor, kind, size, target));
      VEX_TRY(writeEntryJson(index, kind, path, mode, mtime, size, target));
    }
    return {};
  }

  // A file's size or a link's target; kinds other than these three pass on
  // to writeEntryJson, which refuses them.
  Status readKindFields(size_t& cursor, uint8_t kind, std::optional<uint64_t>& size,
                        std::optional<std::string_view>& target) {
    if (kind == kMemberKindFile) {
      size = VEX_TRY(readVarint(data_, cursor));
    } else if (kind == kMemberKindSymlink) {
      // Link entries exist only under entry representation 3; other representations refuse them
      // before a target is read.
      if (!(flags_ & kEntryRepresentation3)) return ErrorCode::UnsupportedBinaryManifestEntry;
      target = VEX_TRY(readUtf8String(data_, cursor));
    }
    return {};
  }

  Status writeEntryJson(uint64_t index, uint8_t kind, std::string_view path, uint64_t mode, uint64_t mtime,
                        std::optional<uint64_t> size, std::optional<std::string_view> target) {
    // index == 0 marks the first entry of the list for appendEntryJson.
    return appendEntryJson(out_, index == 0, kind, path, mode, mtime, size, target);
  }

  // Codes come in pairs naming one codec (1 and 5 zstd, 2 and 6 xz, 3 and 7 Brotli, 4 and 8 MCM),
  // the lower of each pair having stored its offset; 9 and 10 are MCM with the level fixed in
  // readDescription.
  Status appendCodecMembers() {
    switch (solid_.codecCode) {
      case 1:
      case 5:
        VEX_TRY(out_.append(",\"payload_codec\":\"zstd\",\"payload_zstd_level\":"));
        return appendDecimal(out_, solid_.level);
      case 2:
      case 6:
        return out_.append(",\"payload_codec\":\"xz\",\"payload_xz_level\":\"9e\"");
      case 3:
      case 7:
        return out_.append(",\"payload_br_quality\":11,\"payload_codec\":\"br\"");
      case 4:
      case 8:
        // Codes 4 and 8 carry a stored level that must be 6 (m6) or 16 (h6); a level of 256 or
        // more is ValueTooLarge before that test.
        if (solid_.level >= 256) return ErrorCode::ValueTooLarge;
        if (solid_.level != 6 && solid_.level != 16) return ErrorCode::UnsupportedSolidPayloadCodec;
        [[fallthrough]];
      case 9:
      case 10:
        return out_.append(solid_.level == 6 ? ",\"payload_codec\":\"mcm\",\"payload_mcm_level\":\"m6\""
                                             : ",\"payload_codec\":\"mcm\",\"payload_mcm_level\":\"h6\"");
      default:
        return ErrorCode::UnsupportedSolidPayloadCodec;
    }
  }

  // raw_size and stored_size appear only when the body stored them, and solid_stream only for the
  // entries-v2 stream.
  Status writeSolidObject() {
    static constexpr std::string_view kProfiles[] = {"exact", "seconds", "content"};
    VEX_TRY(out_.append(",\"solid\":{\"content_bytes\":"));
    VEX_TRY(appendSolidCountsJson(out_, solid_.rawBytes, solid_.directoryCount, solid_.fileCount));
    VEX_TRY(out_.append("\""));
    // frameKind is either implied by a flag or stored and no larger than StructCsv, so the cast
    // stays within the kinds up to StructCsv.
    VEX_TRY(out_.append(solidFrameKindName(static_cast<SolidFrameKind>(solid_.frameKind))));
    VEX_TRY(out_.append("\",\"metadata_profile\":\""));
    VEX_TRY(out_.append(kProfiles[solid_.profile]));
    VEX_TRY(out_.append("\",\"offset\":"));
    VEX_TRY(appendDecimal(out_, solid_.offset));
    VEX_TRY(appendCodecMembers());
    VEX_TRY(out_.append(",\"raw_sha256\":"));
    VEX_TRY(TextPiece().addHexString(solid_.digest).appendTo(out_));
    if (solid_.rawSize) {
      VEX_TRY(out_.append(",\"raw_size\":"));
      VEX_TRY(appendDecimal(out_, *solid_.rawSize));
    }
    if (solid_.storedSize) {
      VEX_TRY(out_.append(",\"stored_size\":"));
      VEX_TRY(appendDecimal(out_, *solid_.storedSize));
    }
    if (solid_.stream == 1) VEX_TRY(out_.append(",\"solid_stream\":\"entries-v2\""));
    return out_.append("}");
  }

  const BinaryManifestHeader& header_;
  std::string_view data_;
  uint64_t flags_;
  SolidDescription solid_;
  BudgetBuffer out_;
  BudgetBuffer previousPath_;
};

}  // namespace

// Each call builds a fresh decoder, so no state carries over between manifests; the decoder reads
// header's bytes in place during the call.
Result<BudgetBuffer> decodeSolidBinaryManifest(BudgetAllocator* budget, const BinaryManifestHeader& header) {
  SolidBodyDecoder decoder(budget, header);
  return decoder.run();
}

}  // namespace vex

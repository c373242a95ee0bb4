/*
 * Builds the two encodings of a solid archive's manifest from one SolidManifestInputs, then keeps
 * whichever is shorter once compressed. writeSolidManifestJson writes JSON text in a fixed key
 * order and lists the entries only when listEntries is set. encodeSolidBinaryManifest first
 * derives a flag word from the inputs, then writes only the fields those flags do not already
 * imply, ending in a single-file form, a compact entry table or no table. Both writers pass every
 * mode and mtime through profiledMode and profiledMtime, and buildSolidManifest runs both results
 * through their codec choosers.
 */
#include "container/solid_manifest_writer.h"

#include <array>
#include <optional>

#include "container/binary_manifest.h"
#include "container/chunked_manifest_writer.h"
#include "container/manifest_json.h"
#include "container/member_links.h"
#include "core/varint.h"

namespace vex {
namespace {

using namespace manifest_flags;

// Starting reservations for the two buffers; the binary buffer is trimmed to its written length at
// the end, while the JSON one keeps its grown capacity.
constexpr size_t kJsonInitialCapacity = 191;
constexpr size_t kBinaryInitialCapacity = 131;
// The single-file form stores the first 16 bytes of rawDigest and the other forms store the first
// 24; both are prefixes of the same raw SHA-256.
constexpr size_t kSingleFileDigestBytes = 16;
constexpr size_t kDigestBytes = 24;
// Modes up to 0777 are counted in defaultTableMode, whose counts array has one slot per value, 512
// in all.
constexpr uint64_t kPermissionLimit = 0777;

// Views the first length bytes of rawDigest, so length must not exceed kSha256Bytes.
std::string_view digestView(const SolidManifestInputs& inputs, size_t length) {
  return std::string_view(reinterpret_cast<const char*>(inputs.rawDigest), length);
}

// Only directories, regular files and symlinks can be encoded; any other kind fails the whole
// manifest with UnsupportedSourceEntry.
Status checkEntryKind(uint8_t kind) {
  if (kind != kMemberKindDirectory && kind != kMemberKindFile && kind != kMemberKindSymlink) {
    return ErrorCode::UnsupportedSourceEntry;
  }
  return {};
}

// Only zstd writes the given level; xz always writes the string "9e" and br always writes quality
// 11, placed before payload_codec so the keys stay in sorted order.
Status appendCodecMembersJson(BudgetBuffer& out, std::string_view codec, uint8_t level) {
  if (codec == "zstd") {
    VEX_TRY(out.append(",\"payload_codec\":\"zstd\",\"payload_zstd_level\":"));
    return appendDecimal(out, level);
  }
  if (codec == "xz") return out.append(",\"payload_codec\":\"xz\",\"payload_xz_level\":\"9e\"");
  if (codec == "br") return out.append(",\"payload_br_quality\":11,\"payload_codec\":\"br\"");
  return ErrorCode::UnsupportedSolidPayloadCodec;
}

// Passes size only for files and target only for symlinks, so other kinds omit those members; an
// unsupported kind aborts the loop, and the caller then drops the partly written buffer.
Status appendEntriesJson(BudgetBuffer& out, const SolidManifestInputs& inputs) {
  bool first = true;
  for (const PackedEntry& entry : inputs.entries) {
    VEX_TRY(checkEntryKind(entry.kind));
    const uint64_t mode = profiledMode(entry.kind, entry.mode, inputs.profile);
    const uint64_t mtime = profiledMtime(entry.mtimeNs, inputs.profile);
    std::optional<uint64_t> size;
    std::optional<std::string_view> target;
    if (entry.kind == kMemberKindFile) size = entry.size;
    if (entry.kind == kMemberKindSymlink) target = entry.linkTarget;
    VEX_TRY(appendEntryJson(out, first, entry.kind, entry.path, mode, mtime, size, target));
    first = false;
  }
  return {};
}

// Example: packing a lone file a.txt lists the single entry a.txt with sourceName a.txt, one file
// and no directories, and qualifies; a file listed under a directory does not.
bool singleFileForm(const SolidManifestInputs& inputs) {
  return inputs.listEntries && inputs.entries.size() == 1 && inputs.fileCount == 1 && inputs.directoryCount == 0 &&
         inputs.entries[0].kind == kMemberKindFile && inputs.entries[0].path == inputs.sourceName;
}

// Each flag set here is read by encodeSolidBinaryManifest to decide which fields to leave out, so
// the two functions must change together.
Result<uint64_t> binaryFlags(const SolidManifestInputs& inputs, bool single) {
  uint64_t flags = kSolidStorage | kSolidNoStoredSize | kSolidNoRawSize;
  if (single) {
    flags |= kSolidSingleFile | kSolidNoPolicy | kSolidDigest16;
  } else {
    flags |= kNoNames | kSolidDigest24;
    flags |= inputs.listEntries ? kSolidCompactEntries : kSolidNoEntryTable;
  }
  if (inputs.profile == MetadataProfile::Content) flags |= kSolidProfileStored;
  if (inputs.profile == MetadataProfile::Seconds) flags |= kSolidSecondsProfile;
  // Signals brotli frame, br codec and level 11 all at once, which lets the encoder skip the frame
  // kind, codec and level fields.
  if (inputs.frameKind == solidFrameKindName(SolidFrameKind::SolidBrFrame) && inputs.payloadCodec == "br" &&
      inputs.level == 11) {
    flags |= kSolidBrotliFrame;
  }
  // With exactly one file and one directory the counts are implied, so the encoder does not write
  // them.
  if (inputs.fileCount == 1 && inputs.directoryCount == 1) flags |= kSolidOneFileOneDirectory;
  if (inputs.stream == "entries-v2") flags |= kSolidEntriesStream;
  // A failure here aborts the encoding before anything has been written.
  const uint64_t presence = VEX_TRY(entryModePresenceFlags(inputs.entries));
  flags |= presence;
  if (needsEntryRepresentation3(inputs.entries, inputs.profile)) flags |= kEntryRepresentation3;
  return flags;
}

// Returns the position of the first enum value, from 0 through StructCsv, whose name matches; any
// other name gives UnsupportedSolidMode.
Result<uint64_t> frameKindIndex(std::string_view name) {
  for (uint8_t kind = 0; kind <= static_cast<uint8_t>(SolidFrameKind::StructCsv); ++kind) {
    if (solidFrameKindName(static_cast<SolidFrameKind>(kind)) == name) return uint64_t{kind};
  }
  return ErrorCode::UnsupportedSolidMode;
}

// The codes that imply the payload at offset 8, just behind the header.
Result<uint64_t> codecCode(std::string_view codec) {
  if (codec == "zstd") return uint64_t{5};
  if (codec == "xz") return uint64_t{6};
  if (codec == "br") return uint64_t{7};
  return ErrorCode::UnsupportedSolidPayloadCodec;
}

// The table default for one kind: the most frequent mode word (ties to the
// smaller one); the usual default when there is none of that kind or one is
// beyond the permission bits.
uint64_t defaultTableMode(const SolidManifestInputs& inputs, uint8_t kind) {
  const uint64_t usual = defaultModeForKind(kind);
  // Under the Content profile no counting happens and the usual default is returned.
  if (inputs.profile == MetadataProfile::Content) return usual;
  std::array<uint64_t, kPermissionLimit + 1> counts{};
  bool any = false;
  for (const PackedEntry& entry : inputs.entries) {
    if (entry.kind != kind) continue;
    // A single mode of this kind above 0777 abandons the count and falls back to the usual
    // default.
    if (entry.mode > kPermissionLimit) return usual;
    ++counts[entry.mode];
    any = true;
  }
  if (!any) return usual;
  // The strict greater-than, scanning upward, keeps the smaller mode on a tie: counts of 3 for
  // 0644 and 3 for 0755 give 0644.
  uint64_t best = 0;
  for (uint64_t mode = 1; mode <= kPermissionLimit; ++mode) {
    if (counts[mode] > counts[best]) best = mode;
  }
  return best;
}

// Counts matching leading bytes: "a/b/c" and "a/bd" give 3.
size_t commonPrefix(std::string_view a, std::string_view b) {
  size_t length = 0;
  while (length < a.size() && length < b.size() && a[length] == b[length]) ++length;
  return length;
}

// Writes the entry count, the directory and file defaults, then one record per entry. Each record
// holds a raw kind byte, the length shared with the previous path, the remaining path suffix, a
// header varint, an optional mode, an optional mtime, and then the file size or the link target.
// Both the prefix and the mtime depend on the preceding entry, so the order of the entries is part
// of the encoding.
Status appendCompactEntryTable(BudgetBuffer& out, const SolidManifestInputs& inputs) {
  const uint64_t directoryDefault = defaultTableMode(inputs, kMemberKindDirectory);
  const uint64_t fileDefault = defaultTableMode(inputs, kMemberKindFile);
  VEX_TRY(appendVarint(out, inputs.entries.size()));
  VEX_TRY(appendVarint(out, directoryDefault));
  VEX_TRY(appendVarint(out, fileDefault));
  std::string_view previous;
  uint64_t mtimeBase = 0;
  for (const PackedEntry& entry : inputs.entries) {
    VEX_TRY(checkEntryKind(entry.kind));
    const uint64_t mode = profiledMode(entry.kind, entry.mode, inputs.profile);
    const uint64_t mtime = profiledMtime(entry.mtimeNs, inputs.profile);
    // Symlinks are never counted and always use the fixed default for their kind.
    const uint64_t tableDefault = entry.kind == kMemberKindDirectory ? directoryDefault
                                  : entry.kind == kMemberKindFile    ? fileDefault
                                                                     : defaultModeForKind(kMemberKindSymlink);
    // Example: after "src/a.c", the path "src/b.c" shares a prefix of 4, so only the suffix "b.c"
    // is stored.
    const size_t prefix = commonPrefix(previous, entry.path);
    VEX_TRY(out.append(std::string_view(reinterpret_cast<const char*>(&entry.kind), 1)));
    VEX_TRY(appendVarint(out, prefix));
    VEX_TRY(appendLengthPrefixed(out, entry.path.substr(prefix)));
    // The encoding is chosen against the previous entry's profiled mtime, which is 0 for the first
    // entry.
    const MtimeEncoding encoded = chooseMtimeEncoding(mtime, mtimeBase);
    const bool modeStored = mode != tableDefault;
    // The header holds the mtime encoding mode above a low bit that marks an explicit mode;
    // encoding mode 2 with a stored mode gives 2*2+1 = 5.
    VEX_TRY(appendVarint(out, 2 * uint64_t{encoded.mode} + (modeStored ? 1 : 0)));
    if (modeStored) VEX_TRY(appendVarint(out, mode));
    // Only encoding modes 2 and above write a stored mtime value; lower modes write none.
    if (encoded.mode >= 2) VEX_TRY(appendVarint(out, encoded.stored));
    if (entry.kind == kMemberKindFile) VEX_TRY(appendVarint(out, entry.size));
    if (entry.kind == kMemberKindSymlink) VEX_TRY(appendUtf8LengthPrefixed(out, entry.linkTarget));
    // previous views a path inside inputs.entries, which outlives the loop.
    previous = entry.path;
    mtimeBase = mtime;
  }
  return {};
}

}  // namespace

// Writes literal fragments in a fixed order, always with an empty chunks and dictionaries array
// and offset 8; the files array stays empty unless listEntries is set.
Result<BudgetBuffer> writeSolidManifestJson(BudgetAllocator* budget, const SolidManifestInputs& inputs) {
  BudgetBuffer out(budget);
  VEX_TRY(out.reserve(kJsonInitialCapacity));
  VEX_TRY(out.append("{\"chunker\":{\"chunker\":\"solid\",\"raw_bytes\":"));
  VEX_TRY(appendDecimal(out, inputs.contentBytes));
  VEX_TRY(out.append("},\"chunks\":[],\"dictionaries\":[],\"encoder\":\"vex-kap/0.1.0\",\"files\":["));
  if (inputs.listEntries) VEX_TRY(appendEntriesJson(out, inputs));
  VEX_TRY(out.append("],\"format\":\"VEX\",\"manifest_codec\":\"auto\",\"policy\":"));
  VEX_TRY(appendJsonString(out, inputs.policy));
  VEX_TRY(out.append(",\"solid\":{\"content_bytes\":"));
  // The frame kind value is written right after this call, so appendSolidCountsJson must leave the
  // output at that member's key.
  VEX_TRY(appendSolidCountsJson(out, inputs.contentBytes, inputs.directoryCount, inputs.fileCount));
  VEX_TRY(appendJsonString(out, inputs.frameKind));
  VEX_TRY(out.append(",\"metadata_profile\":\""));
  VEX_TRY(out.append(metadataProfileWord(inputs.profile)));
  VEX_TRY(out.append("\",\"offset\":8"));
  VEX_TRY(appendCodecMembersJson(out, inputs.payloadCodec, inputs.level));
  VEX_TRY(out.append(",\"raw_sha256\":"));
  // Writes all kSha256Bytes of the digest as hex, while the binary form keeps only a 16- or
  // 24-byte prefix.
  VEX_TRY(TextPiece().addHexString(digestView(inputs, kSha256Bytes)).appendTo(out));
  VEX_TRY(out.append(",\"raw_size\":"));
  VEX_TRY(appendDecimal(out, inputs.rawSize));
  VEX_TRY(out.append(",\"stored_size\":"));
  VEX_TRY(appendDecimal(out, inputs.storedSize));
  // The solid_stream member is written only for a stream other than "data-v1".
  if (inputs.stream != "data-v1") {
    VEX_TRY(out.append(",\"solid_stream\":"));
    VEX_TRY(appendJsonString(out, inputs.stream));
  }
  VEX_TRY(out.append("},\"source_name\":"));
  VEX_TRY(appendJsonString(out, inputs.sourceName));
  VEX_TRY(out.append(",\"storage\":\"solid\",\"version\":1}"));
  return out;
}

// The flags are computed first because they decide which fields follow, and the single-file choice
// also decides the digest length and the trailing entry data.
Result<BudgetBuffer> encodeSolidBinaryManifest(BudgetAllocator* budget, const SolidManifestInputs& inputs) {
  const bool single = singleFileForm(inputs);
  const uint64_t flags = VEX_TRY(binaryFlags(inputs, single));
  BudgetBuffer out(budget);
  VEX_TRY(out.reserve(kBinaryInitialCapacity));
  VEX_TRY(out.append("VM"));
  VEX_TRY(appendVarint(out, flags));
  if (single) VEX_TRY(appendUtf8LengthPrefixed(out, inputs.sourceName));
  VEX_TRY(appendVarint(out, inputs.contentBytes));
  // The counts are written unless a flag already implies them.
  if (!(flags & (kSolidOneFileOneDirectory | kSolidSingleFile))) {
    VEX_TRY(appendVarint(out, inputs.fileCount));
    VEX_TRY(appendVarint(out, inputs.directoryCount));
  }
  // Without the entries-stream flag only "data-v1" is accepted, and it is written as an explicit
  // 0.
  if (!(flags & kSolidEntriesStream)) {
    if (inputs.stream != "data-v1") return ErrorCode::UnsupportedSolidStream;
    VEX_TRY(appendVarint(out, 0));
  }
  // Without the brotli-frame flag all three fields are written explicitly, and codecCode rejects
  // any codec other than zstd, xz and br.
  if (!(flags & kSolidBrotliFrame)) {
    VEX_TRY(appendVarint(out, VEX_TRY(frameKindIndex(inputs.frameKind))));
    VEX_TRY(appendVarint(out, VEX_TRY(codecCode(inputs.payloadCodec))));
    VEX_TRY(appendVarint(out, inputs.level));
  }
  VEX_TRY(out.append(digestView(inputs, single ? kSingleFileDigestBytes : kDigestBytes)));
  if (flags & kSolidProfileStored) VEX_TRY(appendVarint(out, static_cast<uint64_t>(inputs.profile)));
  // In the single-file form the name was already written as sourceName, so only the entry's
  // profiled mode and mtime follow.
  if (single) {
    const PackedEntry& entry = inputs.entries[0];
    VEX_TRY(appendVarint(out, profiledMode(entry.kind, entry.mode, inputs.profile)));
    VEX_TRY(appendVarint(out, profiledMtime(entry.mtimeNs, inputs.profile)));
  } else if (flags & kSolidCompactEntries) {
    VEX_TRY(appendCompactEntryTable(out, inputs));
  }
  // Trimming gives spare capacity back, so the budget is charged only for the bytes written.
  VEX_TRY(out.shrinkToFit());
  return out;
}

Result<ManifestCodecChoice> buildSolidManifest(BudgetAllocator* budget, const SolidManifestInputs& inputs) {
  std::optional<ManifestCodecChoice> json;
  {
    BudgetBuffer text = VEX_TRY(writeSolidManifestJson(budget, inputs));
    if (!needsEntryRepresentation3(inputs.entries, inputs.profile)) {
      json = VEX_TRY(chooseJsonManifestCodec(budget, text.view()));
    }
  }
  BudgetBuffer binary = VEX_TRY(encodeSolidBinaryManifest(budget, inputs));
  ManifestCodecChoice best = VEX_TRY(chooseBinaryManifestCodec(budget, binary));
  if (json && json->bytes.size() <= best.bytes.size()) return std::move(*json);
  return best;
}

}  // namespace vex

/*
 * Decodes a binary manifest's header (magic, flags word, storage kind, source name and policy) and
 * rejects flag sets the body decoders cannot take. It then hands the rest to the chunked or solid
 * body decoder. The helpers below write the JSON members both decoders share and read raw bytes
 * with bounds checks, advancing a cursor the caller owns.
 */
#include "container/binary_manifest.h"

#include "container/binary_manifest_body.h"
#include "container/manifest_json.h"
#include "core/varint.h"

namespace vex {
namespace {

using namespace manifest_flags;

constexpr uint64_t kSolidOnlyBits = kSolidCompactEntries | kSolidProfileStored | 0x1FF00;  // bits 0, 1, 8 to 16

inline bool has(uint64_t flags, uint64_t bits) { return (flags & bits) == bits; }
inline bool any(uint64_t flags, uint64_t bits) { return (flags & bits) != 0; }

Status checkFlagCombinations(uint64_t flags, uint64_t storage) {
  const bool solid = storage == 1;
  // Rejects flags that contradict the storage kind or each other. A solid body cannot be both
  // compact and without an entry table, and a chunked body may carry none of the solid-only bits;
  // each pair checked last excludes the other.
  if (solid && has(flags, kSolidCompactEntries | kSolidNoEntryTable)) return ErrorCode::UnsupportedBinaryManifest;
  if (!solid && any(flags, kSolidEntriesStream | kSolidMcmM6 | kSolidMcmH6 | kSolidNoStoredSize | kSolidNoRawSize |
                               kSolidSingleFile | kSolidNoPolicy)) {
    return ErrorCode::UnsupportedBinaryManifest;
  }
  if (has(flags, kNoNames | kSolidNoPolicy) || has(flags, kSolidOneFileOneDirectory | kSolidSingleFile) ||
      has(flags, kSolidDigest24 | kSolidDigest16) || has(flags, kSolidMcmM6 | kSolidMcmH6) ||
      has(flags, kSolidBrotliFrame | kSolidMcmM6) || has(flags, kSolidBrotliFrame | kSolidMcmH6) ||
      has(flags, kSolidProfileStored | kSolidSecondsProfile)) {
    return ErrorCode::UnsupportedBinaryManifest;
  }
  return {};
}

}  // namespace

std::string_view chunkKindName(ChunkKind kind) {
  static constexpr std::string_view kNames[] = {"RAW", "ZSTD_FRAME", "CDC_DUP", "REF_PATCH_BASIC", "REF_DELTA_BASIC"};
  // The enum's byte indexes the table directly, so only the five listed kinds are valid; the
  // chunked body decoder checks the stored byte before casting.
  return kNames[static_cast<uint8_t>(kind)];
}

std::string_view solidFrameKindName(SolidFrameKind kind) {
  static constexpr std::string_view kNames[] = {"SOLID_ZSTD_FRAME", "SOLID_XZ_FRAME", "STRUCT_JSONL", "TEXT_SOURCE",
                                                "SOLID_BR_FRAME",   "SOLID_MCM_FRAME", "STRUCT_CSV"};
  return kNames[static_cast<uint8_t>(kind)];
}

Result<BudgetBuffer> decodeBinaryManifest(BudgetAllocator* budget, std::string_view manifest, ManifestParts parts) {
  BinaryManifestHeader header;
  header.bytes = manifest;
  header.parts = parts;
  size_t& cursor = header.bodyStart;
  // Longer magics are tested first because "VMAN1" and "VM2" also start with "VM"; testing "VM"
  // first would leave their remaining magic bytes to be read as the flags varint.
  if (manifest.starts_with("VMAN1")) {
    cursor = 5;
  } else if (manifest.starts_with("VM2")) {
    cursor = 3;
  } else if (manifest.starts_with("VM")) {
    cursor = 2;
  } else {
    return ErrorCode::NotBinaryManifest;
  }
  const uint64_t flags = VEX_TRY(readVarint(manifest, cursor));
  // Any bit at 19 or above is unknown.
  if (flags >= kLimit) return ErrorCode::UnsupportedBinaryManifest;
  if (any(flags, kModesNotRecorded) && !any(flags, kEntryRepresentation3)) return ErrorCode::UnsupportedBinaryManifest;
  uint64_t storage = 1;
  // With kSolidStorage set the body is solid and no storage varint follows; otherwise the varint
  // picks the kind, 0 chunked and 1 solid, and a chunked body must not carry the solid-only bits.
  if (!any(flags, kSolidStorage)) {
    storage = VEX_TRY(readVarint(manifest, cursor));
    if (storage == 0 && any(flags, kSolidOnlyBits)) return ErrorCode::UnsupportedBinaryManifest;
  }
  VEX_TRY(checkFlagCombinations(flags, storage));
  header.flags = flags;
  if (!any(flags, kNoNames)) header.sourceName = VEX_TRY(readUtf8String(manifest, cursor));
  // The policy is absent whenever names are, and also under kSolidNoPolicy; absent fields keep
  // their defaults.
  if (!any(flags, kNoNames | kSolidNoPolicy)) header.policy = VEX_TRY(readUtf8String(manifest, cursor));
  switch (storage) {
    case 0: return decodeChunkedBinaryManifest(budget, header);
    case 1: return decodeSolidBinaryManifest(budget, header);
    default: return ErrorCode::UnsupportedBinaryManifest;
  }
}

Status appendRebuiltMembersBeforeFiles(BudgetBuffer& out, uint64_t flags) {
  VEX_TRY(out.append(",\"dictionaries\":[],\"encoder\":\"vex-kap/0.1.0\""));
  if (any(flags, kEntryRepresentation3)) VEX_TRY(out.append(",\"entry_representation\":3"));
  if (any(flags, kModesNotRecorded)) VEX_TRY(out.append(",\"posix_mode_recorded\":false"));
  return out.append(",\"files\":[");
}

Status appendRebuiltMembersAfterFiles(BudgetBuffer& out, std::string_view policy) {
  VEX_TRY(out.append("],\"format\":\"VEX\",\"manifest_codec\":\"vex-binary-v1\",\"policy\":"));
  return appendJsonString(out, policy);
}

Status appendRebuiltClosing(BudgetBuffer& out, std::string_view sourceName, std::string_view storage) {
  VEX_TRY(out.append(",\"source_name\":"));
  VEX_TRY(appendJsonString(out, sourceName));
  VEX_TRY(out.append(",\"storage\":\""));
  VEX_TRY(out.append(storage));
  return out.append("\",\"version\":1}");
}

Result<uint8_t> readManifestByte(std::string_view data, size_t& cursor) {
  if (cursor >= data.size()) return ErrorCode::TruncatedBinaryManifest;
  return static_cast<uint8_t>(data[cursor++]);
}

Result<std::string_view> readManifestBytes(std::string_view data, size_t& cursor, uint64_t count) {
  // Compares against the bytes left rather than computing cursor + count, so a huge count cannot
  // wrap. The cursor must not be past the end. Example: size 10, cursor 8, count 3 fails since 3 >
  // 2.
  if (count > data.size() - cursor) return ErrorCode::TruncatedBinaryManifest;
  std::string_view bytes = data.substr(cursor, count);
  cursor += count;
  return bytes;
}

}  // namespace vex

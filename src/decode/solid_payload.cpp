#include "decode/solid_payload.h"

#include <algorithm>

#include "codec/codec_decode.h"
#include "container/manifest_tree.h"
#include "container/open_archive.h"
#include "core/cancel.h"
#include "core/sha256.h"
#include "core/system_fd.h"
#include "decode/delimited_decode.h"
#include "decode/digest_text.h"
#include "decode/external_decoder.h"
#include "decode/stored_payload.h"
#include "decode/stream_digest.h"
#include "decode/structured_container.h"
#include "decode/text_source_decode.h"

namespace vex {
namespace {

constexpr uint64_t kBytesPerMember = 4096;

// What a mode's decoder is handed.
struct StoredSolidPayload {
  BudgetAllocator* budget;
  const SystemIo& io;
  const JsonValue& solid;  // the "solid" descriptor, for a mode that reads more of it
  std::string_view stored;
  uint64_t cap;            // the most the stream may hold
};

// Decodes the stored bytes into `output`, whose room for the expected length
// is reserved: appending never moves the stream.
using InMemoryDecoder = Status (*)(const StoredSolidPayload& payload, BudgetBuffer& output);

Status decodeZstdPayload(const StoredSolidPayload& payload, BudgetBuffer& output) {
  return decodeZstdFrameInto(payload.budget, payload.stored, std::nullopt, payload.cap, output);
}

Status decodeXzPayload(const StoredSolidPayload& payload, BudgetBuffer& output) {
  return decodeXzInto(payload.budget, payload.stored, payload.cap, output);
}

Status decodeBrotliPayload(const StoredSolidPayload& payload, BudgetBuffer& output) {
  return decodeBrotliInto(payload.budget, payload.stored, payload.cap, output);
}

// The helper program "mcm" beside the executable decodes it.
Status decodeMcmPayload(const StoredSolidPayload& payload, BudgetBuffer& output) {
  return runExternalDecoder(payload.budget, payload.io, payload.stored, payload.cap, output);
}

// The container of a structured payload, decoded under "payload_codec"
// within 512 MiB whatever the stream's size: "zstd", "xz" and, where
// `brotli`, "br"; UnsupportedSolidPayloadCodec for another word.
Status decodeStructuredContainer(const StoredSolidPayload& payload, bool brotli, BudgetBuffer& container) {
  const std::string_view codec = VEX_TRY(getManifestString(payload.solid, "payload_codec"));
  if (codec == "zstd") return decodeZstdFrameInto(payload.budget, payload.stored, std::nullopt, kInMemorySolidCap, container);
  if (codec == "xz") return decodeXzInto(payload.budget, payload.stored, kInMemorySolidCap, container);
  if (codec == "br" && brotli) return decodeBrotliInto(payload.budget, payload.stored, kInMemorySolidCap, container);
  return ErrorCode::UnsupportedSolidPayloadCodec;
}

// The stream a container is rebuilt into may not pass the cap:
// SolidStreamSizeMismatch past "raw_size", StreamTooLong past 512 MiB
// without it.
StreamBound structuredBound(const StoredSolidPayload& payload) {
  const bool declared = descriptorUnsigned(payload.solid, "raw_size").has_value();
  return StreamBound{payload.cap, declared ? ErrorCode::SolidStreamSizeMismatch : ErrorCode::StreamTooLong};
}

// A structured payload: its container is decoded, then rebuilt into the
// stream it stands for. JSON lines are never stored with brotli.
Status decodeStructuredJsonlPayload(const StoredSolidPayload& payload, BudgetBuffer& output) {
  BudgetBuffer container(payload.budget);
  VEX_TRY(decodeStructuredContainer(payload, false, container));
  return rebuildEntriesStreamInto(payload.budget, container.view(), kStructuredJsonlFormat, structuredBound(payload),
                                  output);
}

using ContainerRebuild = Status (*)(BudgetAllocator* budget, std::string_view container, StreamBound bound,
                                    BudgetBuffer& output);

template <ContainerRebuild rebuild>
Status decodeRebuiltPayload(const StoredSolidPayload& payload, BudgetBuffer& output) {
  BudgetBuffer container(payload.budget);
  VEX_TRY(decodeStructuredContainer(payload, true, container));
  return rebuild(payload.budget, container.view(), structuredBound(payload), output);
}

// The decoder of each "mode" this build reads in memory; every other mode is
// UnsupportedSolidMode. A new mode is one more row.
struct ModeDecoder {
  std::string_view mode;
  InMemoryDecoder decode;
};
constexpr ModeDecoder kModeDecoders[] = {
    {"SOLID_ZSTD_FRAME", decodeZstdPayload},
    {"SOLID_XZ_FRAME", decodeXzPayload},
    {"SOLID_BR_FRAME", decodeBrotliPayload},
    {"SOLID_MCM_FRAME", decodeMcmPayload},
    {"STRUCT_JSONL", decodeStructuredJsonlPayload},
    {"STRUCT_CSV", decodeRebuiltPayload<decodeStructuredDelimitedStreamInto>},
    {"TEXT_SOURCE", decodeRebuiltPayload<decodeTextSourceStreamInto>},
};

Result<InMemoryDecoder> decoderOf(std::string_view mode) {
  for (const ModeDecoder& row : kModeDecoders) {
    if (row.mode == mode) return row.decode;
  }
  return ErrorCode::UnsupportedSolidMode;
}

// What the decoded stream will hold: "raw_size", or without it the members'
// share and the content bytes the descriptor counts, never above the cap.
uint64_t expectedLength(const JsonValue& solid, std::optional<uint64_t> rawSize, uint64_t cap) {
  if (rawSize) return *rawSize;
  uint64_t members = 0;
  uint64_t expected = descriptorUnsigned(solid, "content_bytes").value_or(0);
  for (std::string_view key : {"file_count", "dir_count"}) {
    if (__builtin_add_overflow(members, descriptorUnsigned(solid, key).value_or(0), &members)) return cap;
  }
  uint64_t share;
  if (__builtin_mul_overflow(members, kBytesPerMember, &share) || __builtin_add_overflow(expected, share, &expected)) {
    return cap;
  }
  return std::min(expected, cap);
}

}  // namespace

Result<BudgetBuffer> decodeSolidPayload(BudgetAllocator* budget, const SystemIo& io, std::string_view archivePath,
                                        const JsonValue& root, uint64_t payloadEnd) {
  const JsonValue* solid = root.find("solid");
  if (solid == nullptr) return ErrorCode::MissingSolidDescriptor;
  if (!solid->isObject()) return ErrorCode::ExpectedObject;
  const std::optional<uint64_t> rawSize = descriptorUnsigned(*solid, "raw_size");
  if (rawSize && *rawSize > kInMemorySolidCap) return ErrorCode::DecodedPayloadTooLarge;
  const uint64_t cap = rawSize.value_or(kInMemorySolidCap);

  BudgetBuffer decoded(budget);
  {
    BudgetBuffer stored;
    {
      SystemFd archive(io, VEX_TRY(openArchiveFile(io, archivePath)));
      stored = VEX_TRY(readStoredPayload(budget, io, archive.get(), *solid, payloadEnd));
    }
    const InMemoryDecoder decode = VEX_TRY(decoderOf(VEX_TRY(getManifestString(*solid, "mode"))));
    VEX_TRY(decoded.reserve(static_cast<size_t>(expectedLength(*solid, rawSize, cap))));
    VEX_TRY(decode(StoredSolidPayload{budget, io, *solid, stored.view(), cap}, decoded));
  }
  if (rawSize && decoded.size() != *rawSize) return ErrorCode::SolidStreamSizeMismatch;
  // Up to 512 MiB to digest: a signal ends it between pieces.
  StreamDigest running;
  VEX_TRY(forEachPolledPiece(decoded.view(), [&running](std::string_view piece) { return running.feed(piece); }));
  uint8_t digest[kSha256Bytes];
  running.finish(digest);
  VEX_TRY(checkSolidStreamDigest(*solid, digest));
  VEX_TRY(decoded.shrinkToFit());
  return decoded;
}

}  // namespace vex

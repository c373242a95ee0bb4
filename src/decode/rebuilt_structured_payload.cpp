/*
 * Rebuilds a structured solid payload into a spool file. The mode picks a container decoder. The
 * stored bytes are read from the archive and decoded by the named codec. The container decoder
 * then rebuilds the stream, bounded by "raw_size" or the cap. The stream is then size-checked,
 * written to a new spool file and digested. Inner blocks release the archive descriptor and the
 * container buffer as soon as their data has been used, so at most two large buffers are alive at
 * once.
 */
#include "decode/rebuilt_structured_payload.h"

#include "codec/codec_decode.h"
#include "container/manifest_tree.h"
#include "container/open_archive.h"
#include "core/sha256.h"
#include "core/system_fd.h"
#include "decode/delimited_decode.h"
#include "decode/stored_payload.h"
#include "decode/text_source_decode.h"

namespace vex {
namespace {

using ContainerDecoder = Result<BudgetBuffer> (*)(BudgetAllocator* budget, std::string_view container,
                                                  StreamBound bound);

// Only these two modes have container decoders here. A null pointer is how both callers tell "not
// rebuilt here" from a decoder.
ContainerDecoder decoderOf(std::string_view mode) {
  if (mode == "STRUCT_CSV") return decodeStructuredDelimitedStream;
  if (mode == "TEXT_SOURCE") return decodeTextSourceStream;
  return nullptr;
}

Result<BudgetBuffer> decodeContainer(BudgetAllocator* budget, const SystemIo& io, std::string_view archivePath,
                                     const JsonValue& solid, uint64_t payloadEnd, std::string_view codec) {
  BudgetBuffer stored;
  {
    // The descriptor is closed at the end of this block, so the archive is not held open while the
    // codec decodes.
    SystemFd archive(io, VEX_TRY(openArchiveFile(io, archivePath)));
    stored = VEX_TRY(readStoredPayload(budget, io, archive.get(), solid, payloadEnd));
  }
  return decodeByCodecName(budget, stored.view(), codec);
}

}  // namespace

bool isRebuiltStructuredMode(std::string_view mode) { return decoderOf(mode) != nullptr; }

Result<std::optional<SpooledStream>> spoolRebuiltStructuredPayload(BudgetAllocator* budget, const SystemIo& io,
                                                                   std::string_view archivePath,
                                                                   const JsonValue& solid, uint64_t payloadEnd,
                                                                   std::string_view purpose) {
  const ContainerDecoder rebuild = decoderOf(VEX_TRY(getManifestString(solid, "mode")));
  // Another mode is not an error: the caller reads it by another road, and no file has been opened
  // yet.
  if (rebuild == nullptr) return std::optional<SpooledStream>();
  const std::string_view codec = VEX_TRY(getManifestString(solid, "payload_codec"));
  if (codec != "zstd" && codec != "xz" && codec != "br") return ErrorCode::UnsupportedSolidPayloadCodec;
  const std::optional<uint64_t> rawSize = descriptorUnsigned(solid, "raw_size");
  // Checked from the descriptor alone, before any archive byte is read.
  if (rawSize && *rawSize > kRebuiltStructuredCap) return ErrorCode::DecodedPayloadTooLarge;

  BudgetBuffer stream;
  {
    // The decoded container lives only inside this block, so it is freed before the spool file is
    // written.
    const BudgetBuffer container = VEX_TRY(decodeContainer(budget, io, archivePath, solid, payloadEnd, codec));
    // With "raw_size" 1000 the rebuild may produce at most 1000 bytes; without "raw_size" it may
    // produce up to 512 MiB.
    stream = VEX_TRY(rebuild(budget, container.view(), StreamBound{rawSize.value_or(kRebuiltStructuredCap)}));
  }
  // A stream shorter than "raw_size" passes the bound above, so the exact length is checked here.
  if (rawSize && stream.size() != *rawSize) return ErrorCode::SolidStreamSizeMismatch;

  // Checked before the spool file exists, so a failure leaves nothing behind; with no budget there
  // is no spool limit.
  if (budget != nullptr && stream.size() > budget->spoolRoom()) return ErrorCode::SpoolBudgetExceeded;
  SpooledStream spooled;
  spooled.spool = VEX_TRY(createSpoolFile(io, purpose));
  VEX_TRY(spooled.spool.reserveSpool(budget, stream.size()));
  VEX_TRY(io.writeAll(spooled.spool.fd(), stream.view()));
  spooled.decodedLength = stream.size();
  // The digest is taken over the in-memory stream, so readers of the spool need not hash it again.
  sha256Digest(stream.view(), spooled.digest);
  spooled.digested = true;
  return std::optional<SpooledStream>(std::move(spooled));
}

}  // namespace vex

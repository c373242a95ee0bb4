#include "decode/streamed_payload.h"

#include <algorithm>
#include <memory>

#include "codec/codec_decode.h"
#include "codec/codec_memory_gate.h"
#include "codec/zstd_api.h"
#include "container/manifest_tree.h"
#include "container/open_archive.h"
#include "core/cancel.h"
#include "core/system_fd.h"
#include "decode/stored_payload.h"

namespace vex {
namespace {

constexpr uint64_t kSpoolSlack = 1048576;
constexpr size_t kZstdStep = 131072;
constexpr size_t kZstdHeaderProbe = 18;  // the longest zstd frame header
constexpr uint64_t kXzDecoderMemory = 134217728;
constexpr uint64_t kBytesPerMember = 4096;
constexpr uint64_t kMaxMembers = uint64_t{1} << 52;
constexpr uint64_t kFrameCapSlack = 67108864;
constexpr uint64_t kJsonlCapSlack = 268435456;

// A streamed payload needs stored bytes: there is no empty frame to decode.
Result<StoredRange> streamedRangeOf(const JsonValue& descriptor, uint64_t payloadEnd) {
  std::optional<uint64_t> offset = descriptorUnsigned(descriptor, "offset");
  if (!offset) return ErrorCode::MissingPayloadOffset;
  if (*offset < kPayloadStart || *offset > payloadEnd) return ErrorCode::PayloadOutOfRange;
  const uint64_t room = payloadEnd - *offset;
  const uint64_t length = descriptorUnsigned(descriptor, "stored_size").value_or(room);
  if (length == 0 || length > room) return ErrorCode::PayloadOutOfRange;
  return StoredRange{*offset, length};
}

// Checks the spool room first, so a refusal leaves no file behind; the
// reservation then travels with the spool file.
Result<SpooledStream> createChargedSpool(BudgetAllocator* budget, const SystemIo& io, std::string_view purpose,
                                         uint64_t spoolNeed) {
  if (budget != nullptr && spoolNeed > budget->spoolRoom()) return ErrorCode::SpoolBudgetExceeded;
  SpooledStream stream;
  stream.spool = VEX_TRY(namingSpool(createSpoolFile(io, purpose)));
  VEX_TRY(stream.spool.reserveSpool(budget, spoolNeed));
  return stream;
}

Result<SystemFd> openArchiveForReading(const SystemIo& io, std::string_view archivePath) {
  return SystemFd(io, VEX_TRY(openArchiveFile(io, archivePath)));
}

// A decode whose library takes a fixed amount of memory: the spool room is
// checked (`decodedSpool` + 1 MiB), the memory reserved, then the spool file
// made and the archive opened, so a refusal leaves nothing behind.
struct FixedMemoryDecode {
  MemoryReservation decoderMemory;
  SpooledStream target;
  SystemFd archive;
};

Result<FixedMemoryDecode> beginFixedMemoryDecode(BudgetAllocator* budget, const SystemIo& io,
                                                 std::string_view archivePath, uint64_t decodedSpool,
                                                 uint64_t decoderMemory, std::string_view purpose) {
  uint64_t spoolNeed;
  if (__builtin_add_overflow(decodedSpool, kSpoolSlack, &spoolNeed)) return ErrorCode::SpoolBudgetExceeded;
  if (budget != nullptr && spoolNeed > budget->spoolRoom()) return ErrorCode::SpoolBudgetExceeded;
  FixedMemoryDecode run;
  run.decoderMemory = VEX_TRY(MemoryReservation::make(budget, decoderMemory));
  run.target = VEX_TRY(createChargedSpool(budget, io, purpose, spoolNeed));
  run.archive = VEX_TRY(openArchiveForReading(io, archivePath));
  return run;
}

// Where decoded bytes go: appended to the spool file, counted, and fed to the
// stream's digest when the caller wants one.
class SpoolSink {
 public:
  SpoolSink(const SystemIo& io, SpooledStream& target, bool digest) : io_(io), target_(target), digest_(digest) {
    if (digest_) initSha256Stream(sha_);
  }

  // `bytes` past the cap are never written: SpoolBudgetExceeded.
  Status write(std::string_view bytes, uint64_t cap) {
    if (bytes.size() > cap - target_.decodedLength) return ErrorCode::SpoolBudgetExceeded;
    VEX_TRY(namingSpool(io_.writeAll(target_.spool.fd(), bytes)));
    if (digest_) updateSha256Stream(sha_, bytes);
    target_.decodedLength += bytes.size();
    return {};
  }

  // Records the digest of everything written.
  void finish() {
    if (!digest_) return;
    finishSha256Stream(sha_, target_.digest);
    target_.digested = true;
  }

 private:
  const SystemIo& io_;
  SpooledStream& target_;
  bool digest_;
  Sha256Stream sha_;
};

struct DStreamDeleter {
  void operator()(ZSTD_DStream* stream) const { ZSTD_freeDStream(stream); }
};

// Feeds the stored range to the zstd decoder in 128 KiB reads and appends
// what it produces to the spool file: exactly one frame must fill the range.
Status pumpZstdFrame(const SystemIo& io, int archiveFd, StoredRange range, ZSTD_DStream* decoder,
                     BudgetBuffer& input, BudgetBuffer& output, uint64_t cap, SpoolSink& sink) {
  ZSTD_inBuffer in{input.data(), 0, 0};
  uint64_t position = range.offset;
  const uint64_t end = range.offset + range.length;
  size_t lastResult = 1;
  bool outputFilled = false;
  for (;;) {
    VEX_TRY(pollCancellation());
    if (in.pos == in.size && position < end) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(input.size(), end - position));
      const size_t got = VEX_TRY(io.readAt(archiveFd, input.data(), want, position));
      if (got != want) return ErrorCode::StreamTruncated;
      in = ZSTD_inBuffer{input.data(), got, 0};
      position += got;
    }
    const bool inputDone = in.pos == in.size && position == end;
    // A call that filled the output may have left decoded bytes inside the
    // decoder, so the frame can still finish without more input.
    if (inputDone && lastResult == 0) return {};
    if (inputDone && !outputFilled) return ErrorCode::StreamTruncated;

    ZSTD_outBuffer out{output.data(), output.size(), 0};
    const size_t consumedBefore = in.pos;
    const size_t result = ZSTD_decompressStream(decoder, &out, &in);
    if (ZSTD_isError(result)) return ErrorCode::StreamCorrupt;
    if (out.pos > 0) VEX_TRY(sink.write(std::string_view(output.data(), out.pos), cap));
    if (result == 0 && (in.pos < in.size || position < end)) return ErrorCode::StreamCorrupt;
    if (in.pos == consumedBefore && out.pos == 0) {
      return inputDone ? ErrorCode::StreamTruncated : ErrorCode::StreamCorrupt;
    }
    lastResult = result;
    outputFilled = out.pos == out.size;
  }
}

// The archive's stored range as the xz decoder's source.
struct ArchiveRangeSource {
  const SystemIo& io;
  int fd;
  uint64_t position;
  uint64_t end;
};

Result<size_t> readExactAt(void* context, char* buffer, size_t capacity) {
  auto& source = *static_cast<ArchiveRangeSource*>(context);
  const size_t want = static_cast<size_t>(std::min<uint64_t>(capacity, source.end - source.position));
  if (want == 0) return want;
  const size_t got = VEX_TRY(source.io.readAt(source.fd, buffer, want, source.position));
  if (got != want) return ErrorCode::TruncatedArchive;
  source.position += got;
  return got;
}

// The xz decoder checks the cap itself before it hands bytes over.
Status writeAllCallback(void* context, std::string_view bytes) {
  return static_cast<SpoolSink*>(context)->write(bytes, UINT64_MAX);
}

ErrorCode streamedXzError(ErrorCode error) {
  switch (error) {
    case ErrorCode::TruncatedArchive: return ErrorCode::StreamTruncated;
    case ErrorCode::CodecFailed: return ErrorCode::StreamCorrupt;
    case ErrorCode::StreamTooLong: return ErrorCode::SpoolBudgetExceeded;
    default: return error;
  }
}

// file_count + dir_count, saturating.
uint64_t memberCountOf(const JsonValue& solid) {
  const uint64_t files = descriptorUnsigned(solid, "file_count").value_or(0);
  const uint64_t dirs = descriptorUnsigned(solid, "dir_count").value_or(0);
  uint64_t members;
  if (__builtin_add_overflow(files, dirs, &members)) members = UINT64_MAX;
  return members;
}

// members x 4096 + contentShare + slack, the bound of a decoded solid stream.
Result<uint64_t> solidStreamCap(uint64_t members, uint64_t contentShare, uint64_t slack) {
  if (members >= kMaxMembers) return ErrorCode::SpoolBudgetExceeded;
  uint64_t cap = members * kBytesPerMember;
  if (__builtin_add_overflow(cap, contentShare, &cap) || __builtin_add_overflow(cap, slack, &cap)) {
    return ErrorCode::SpoolBudgetExceeded;
  }
  return cap;
}

// The "VSOL2" stream that a structured container stands for is never
// spooled, but the walk digests all of it and an unpack writes it out, so it
// must fit the spool room as the same stream stored in a frame would: its
// "raw_size" (without it, the bound of a stream of the descriptor's counts)
// plus 1 MiB. A small container that claims a huge text is refused before
// anything is decoded.
Status checkDeclaredStreamRoom(BudgetAllocator* budget, const JsonValue& solid) {
  const std::optional<uint64_t> rawSize = descriptorUnsigned(solid, "raw_size");
  const uint64_t declared = rawSize ? *rawSize : VEX_TRY(undeclaredSolidStreamCap(solid));
  uint64_t need;
  if (__builtin_add_overflow(declared, kSpoolSlack, &need)) return ErrorCode::SpoolBudgetExceeded;
  if (budget != nullptr && need > budget->spoolRoom()) return ErrorCode::SpoolBudgetExceeded;
  return {};
}

}  // namespace

Result<SpooledStream> streamZstdPayload(BudgetAllocator* budget, const SystemIo& io, std::string_view archivePath,
                                        const JsonValue& descriptor, uint64_t payloadEnd, uint64_t cap,
                                        std::string_view purpose, bool digest) {
  const StoredRange range = VEX_TRY(streamedRangeOf(descriptor, payloadEnd));
  uint64_t spoolNeed;
  if (__builtin_add_overflow(cap, kSpoolSlack, &spoolNeed)) return ErrorCode::SpoolBudgetExceeded;
  SpooledStream target = VEX_TRY(createChargedSpool(budget, io, purpose, spoolNeed));
  SystemFd archive = VEX_TRY(openArchiveForReading(io, archivePath));

  char header[kZstdHeaderProbe];
  const size_t headerLength = static_cast<size_t>(std::min<uint64_t>(range.length, sizeof header));
  const size_t got = VEX_TRY(io.readAt(archive.get(), header, headerLength, range.offset));
  if (got != headerLength) return ErrorCode::StreamTruncated;
  const size_t estimate = ZSTD_estimateDStreamSize_fromFrame(header, headerLength);
  if (ZSTD_isError(estimate)) return ErrorCode::StreamCorrupt;
  MemoryReservation decoderMemory = VEX_TRY(MemoryReservation::make(budget, estimate));

  BudgetBuffer input = VEX_TRY(BudgetBuffer::allocate(budget, kZstdStep));
  BudgetBuffer output = VEX_TRY(BudgetBuffer::allocate(budget, kZstdStep));
  std::unique_ptr<ZSTD_DStream, DStreamDeleter> decoder(ZSTD_createDStream());
  if (!decoder || ZSTD_isError(ZSTD_initDStream(decoder.get()))) return ErrorCode::CodecFailed;
  SpoolSink sink(io, target, digest);
  VEX_TRY(pumpZstdFrame(io, archive.get(), range, decoder.get(), input, output, cap, sink));
  sink.finish();
  return target;
}

Result<SpooledStream> streamXzPayload(BudgetAllocator* budget, const SystemIo& io, std::string_view archivePath,
                                      const JsonValue& descriptor, uint64_t payloadEnd, uint64_t cap,
                                      std::string_view purpose, bool digest) {
  const StoredRange range = VEX_TRY(streamedRangeOf(descriptor, payloadEnd));
  uint64_t spoolNeed;
  if (__builtin_add_overflow(range.length, cap, &spoolNeed)) return ErrorCode::SpoolBudgetExceeded;
  FixedMemoryDecode run =
      VEX_TRY(beginFixedMemoryDecode(budget, io, archivePath, spoolNeed, kXzDecoderMemory, purpose));
  ArchiveRangeSource source{io, run.archive.get(), range.offset, range.offset + range.length};
  SpooledStream& target = run.target;
  SpoolSink sink(io, target, digest);
  const XzDecodeLimits limits{codecGateParent(budget), kXzDecoderMemory, nullptr, pollCancellationCallback};
  Result<uint64_t> decoded = runXzDecoder(budget, &source, readExactAt, &sink, writeAllCallback, cap, limits);
  if (!decoded) return streamedXzError(decoded.error());
  sink.finish();
  return std::move(target);
}

Result<std::optional<SpooledStream>> streamSolidFramePayload(BudgetAllocator* budget, const SystemIo& io,
                                                             std::string_view archivePath, const JsonValue& solid,
                                                             uint64_t payloadEnd) {
  const std::string_view mode = VEX_TRY(getManifestString(solid, "mode"));
  StreamWorker worker;
  std::string_view purpose;
  if (mode == "SOLID_ZSTD_FRAME") {
    worker = streamZstdPayload, purpose = "solid-decoded";
  } else if (mode == "SOLID_XZ_FRAME") {
    worker = streamXzPayload, purpose = "solid-xz-decoded";
  } else {
    return std::optional<SpooledStream>();
  }
  const std::optional<uint64_t> rawSize = descriptorUnsigned(solid, "raw_size");
  const uint64_t contentBytes = descriptorUnsigned(solid, "content_bytes").value_or(0);
  // The derived bound must be representable even when "raw_size" sets the cap.
  const uint64_t derivedCap = VEX_TRY(solidStreamCap(memberCountOf(solid), contentBytes, 0));
  uint64_t cap;
  if (rawSize) {
    cap = *rawSize;
  } else if (__builtin_add_overflow(derivedCap, kFrameCapSlack, &cap)) {
    return ErrorCode::SpoolBudgetExceeded;
  }
  SpooledStream stream = VEX_TRY(worker(budget, io, archivePath, solid, payloadEnd, cap, purpose, true));
  if (rawSize && stream.decodedLength != *rawSize) return ErrorCode::StreamTruncated;
  return std::optional<SpooledStream>(std::move(stream));
}

Result<uint64_t> undeclaredSolidStreamCap(const JsonValue& solid) {
  const uint64_t contentBytes = descriptorUnsigned(solid, "content_bytes").value_or(0);
  return solidStreamCap(memberCountOf(solid), contentBytes, kFrameCapSlack);
}

Result<SpooledStream> streamStructuredJsonlPayload(BudgetAllocator* budget, const SystemIo& io,
                                                   std::string_view archivePath, const JsonValue& solid,
                                                   uint64_t payloadEnd, std::string_view purpose) {
  const std::string_view mode = VEX_TRY(getManifestString(solid, "mode"));
  if (mode != "STRUCT_JSONL") return ErrorCode::UnsupportedSolidMode;
  const std::string_view codec = VEX_TRY(getManifestString(solid, "payload_codec"));
  const bool zstd = codec == "zstd";
  if (!zstd && codec != "xz") return ErrorCode::UnsupportedSolidPayloadCodec;
  const uint64_t contentBytes = descriptorUnsigned(solid, "content_bytes").value_or(0);
  if (contentBytes >= uint64_t{1} << 63) return ErrorCode::SpoolBudgetExceeded;
  const uint64_t cap = VEX_TRY(solidStreamCap(memberCountOf(solid), 2 * contentBytes, kJsonlCapSlack));
  VEX_TRY(checkDeclaredStreamRoom(budget, solid));
  if (zstd) return streamZstdPayload(budget, io, archivePath, solid, payloadEnd, cap, purpose);
  return streamXzPayload(budget, io, archivePath, solid, payloadEnd, cap, purpose);
}

}  // namespace vex

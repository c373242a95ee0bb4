#include "codec/zstd_spool.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "codec/codec_compress.h"
#include "codec/zstd_api.h"
#include "core/cancel.h"
#include "core/file_mapping.h"
#include "core/progress_hooks.h"

namespace vex {
namespace {

constexpr size_t kOutputStep = 131072;
constexpr uint64_t kMinimumSlack = 65536;

Result<ZstdCompressor> frameContext(uint8_t level, uint64_t inputSize) {
  ZstdCompressor context(ZSTD_createCCtx());
  if (!context) return ErrorCode::CodecFailed;
  if (zstdFailed(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, level)) ||
      zstdFailed(ZSTD_CCtx_setPledgedSrcSize(context.get(), inputSize))) {
    return ErrorCode::CodecFailed;
  }
  return context;
}

// Where a frame's output goes, one step at a time: at most kOutputStep
// bytes of room a step, so that both roads make the same calls.
class FrameOutput {
 public:
  virtual ~FrameOutput() = default;
  // The room for the next step (empty when the output is full).
  virtual ZSTD_outBuffer room() = 0;
  virtual Status took(const ZSTD_outBuffer& out) = 0;
};

// Runs the whole frame, polling for a signal and ticking progress liveness
// between steps. Returns false when the output filled before the frame
// ended.
Result<bool> runFrame(uint8_t level, std::string_view input, FrameOutput& output) {
  ZstdCompressor context = VEX_TRY(frameContext(level, input.size()));
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  for (;;) {
    VEX_TRY(pollCancellation());
    ZSTD_outBuffer out = output.room();
    if (out.size == 0) return false;
    const size_t left = ZSTD_compressStream2(context.get(), &out, &in, ZSTD_e_end);
    if (zstdFailed(left)) return ErrorCode::CodecFailed;
    VEX_TRY(output.took(out));
    tickProgressLiveness();
    if (left == 0) break;
    if (out.pos == 0) return ErrorCode::CodecFailed;
  }
  if (in.pos != in.size) return ErrorCode::CodecFailed;
  return true;
}

// Steps through a buffer written to the end of a file.
class FileOutput final : public FrameOutput {
 public:
  FileOutput(const SystemIo& io, int fd, char* buffer) : io_(io), fd_(fd), buffer_(buffer) {}
  ZSTD_outBuffer room() override { return ZSTD_outBuffer{buffer_, kOutputStep, 0}; }
  Status took(const ZSTD_outBuffer& out) override {
    return io_.writeAll(fd_, std::string_view(buffer_, out.pos));
  }

 private:
  const SystemIo& io_;
  int fd_;
  char* buffer_;
};

// Steps straight into a mapping.
class MappedOutput final : public FrameOutput {
 public:
  explicit MappedOutput(const FileMapping& mapping) : mapping_(mapping) {}
  ZSTD_outBuffer room() override {
    return ZSTD_outBuffer{mapping_.data() + written_, std::min(kOutputStep, mapping_.size() - written_), 0};
  }
  Status took(const ZSTD_outBuffer& out) override {
    written_ += out.pos;
    return {};
  }
  size_t written() const { return written_; }

 private:
  const FileMapping& mapping_;
  size_t written_ = 0;
};

// The frame written into the first `capacity` bytes of `spool` (its space
// allocated and the mapping charged first), the file cut to the frame
// afterwards. Nothing when it does not fit.
Result<std::optional<uint64_t>> frameIntoMapping(BudgetAllocator* budget, const SystemIo& io, SpoolFile& spool,
                                                 std::string_view input, uint8_t level, uint64_t capacity) {
  MemoryReservation charge = VEX_TRY(MemoryReservation::make(budget, capacity));
  VEX_TRY(io.allocateFileSpace(spool.fd(), capacity));
  std::optional<uint64_t> length;
  {
    FileMapping mapping = VEX_TRY(FileMapping::mapReadWrite(io, spool.fd(), capacity));
    MappedOutput output(mapping);
    if (VEX_TRY(runFrame(level, input, output))) length = output.written();
  }
  if (length) VEX_TRY(io.ftruncate(spool.fd(), *length));
  return length;
}

// The measured road: the frame's length from a streaming pass into the
// spool, then the frame written into a mapping just that long plus slack,
// grown up to the bound while it does not fit.
Result<uint64_t> measuredFrame(BudgetAllocator* budget, const SystemIo& io, SpoolFile& spool, std::string_view input,
                               uint8_t level, uint64_t bound) {
  {
    std::unique_ptr<char[]> buffer(new char[kOutputStep]);
    FileOutput output(io, spool.fd(), buffer.get());
    if (!VEX_TRY(runFrame(level, input, output))) return ErrorCode::CodecFailed;
  }
  const FileStat measured = VEX_TRY(io.fstat(spool.fd()));
  if (measured.kind != FileKind::Regular || measured.size == 0) return ErrorCode::CodecFailed;
  const uint64_t streamed = measured.size;
  uint64_t capacity = std::min(streamed + std::max(streamed / 1024, kMinimumSlack), bound);
  for (;;) {
    std::optional<uint64_t> length = VEX_TRY(frameIntoMapping(budget, io, spool, input, level, capacity));
    if (length) return *length;
    if (capacity == bound) return ErrorCode::CodecFailed;
    uint64_t doubled;
    if (__builtin_mul_overflow(capacity, uint64_t{2}, &doubled)) return ErrorCode::Overflow;
    capacity = std::min(std::max(capacity + 1, doubled), bound);
  }
}

}  // namespace

Result<uint64_t> zstdSpoolFrameMemory(uint8_t level, uint64_t streamLength) {
  const uint64_t contextBytes = zstdOneShotReservation(level, streamLength);
  if (contextBytes == UINT64_MAX || streamLength > SIZE_MAX) return ErrorCode::CodecFailed;
  const size_t bound = ZSTD_compressBound(static_cast<size_t>(streamLength));
  if (bound == 0 || zstdFailed(bound)) return ErrorCode::CodecFailed;
  uint64_t memory;
  if (__builtin_add_overflow(contextBytes, streamLength, &memory) ||
      __builtin_add_overflow(memory, uint64_t{bound}, &memory)) {
    return ErrorCode::Overflow;
  }
  return memory;
}

Result<ZstdSpoolFrame> compressSpoolToZstd(BudgetAllocator* budget, const SystemIo& io, int streamFd,
                                           uint64_t streamLength, uint8_t level, std::string_view spoolPurpose) {
  const FileStat stream = VEX_TRY(io.fstat(streamFd));
  if (stream.kind != FileKind::Regular || stream.size == 0 || stream.size != streamLength) {
    return ErrorCode::CodecFailed;
  }
  const uint64_t contextBytes = zstdOneShotReservation(level, streamLength);
  if (contextBytes == UINT64_MAX) return ErrorCode::CodecFailed;
  MemoryReservation context = VEX_TRY(MemoryReservation::make(budget, contextBytes));
  MemoryReservation mapped = VEX_TRY(MemoryReservation::make(budget, streamLength));
  const FileMapping input = VEX_TRY(FileMapping::mapRead(io, streamFd, streamLength));
  const size_t bound = ZSTD_compressBound(input.size());
  if (bound == 0 || zstdFailed(bound)) return ErrorCode::CodecFailed;

  ZstdSpoolFrame frame;
  frame.file = VEX_TRY(createSpoolFile(io, spoolPurpose));
  const bool boundFits = budget == nullptr || bound <= budget->memoryRoom();
  if (boundFits) {
    std::optional<uint64_t> length = VEX_TRY(frameIntoMapping(budget, io, frame.file, input.view(), level, bound));
    if (!length) return ErrorCode::CodecFailed;
    frame.length = *length;
  } else {
    frame.length = VEX_TRY(measuredFrame(budget, io, frame.file, input.view(), level, bound));
  }
  return frame;
}

}  // namespace vex

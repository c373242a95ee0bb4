/*
 * Compresses a regular spool file into one zstd frame with a content checksum, appended to a new
 * spool file. compressSpoolWithZstd reserves three times the library's streaming estimate plus
 * headroom, builds a gate with that limit and hands it to StreamCompression, whose start, run and
 * finish must be called in that order. The context allocates through the gate's locked callbacks,
 * while the two streaming buffers are charged to the budget directly. The input's size and times
 * are compared before and after, and the output's size must equal the bytes written.
 */
#include "codec/zstd_spool_stream.h"

#include <memory>

#include "codec/zstd_api.h"
#include "core/cancel.h"
#include "core/file_window.h"

namespace vex {
namespace {

constexpr uint64_t kReservationHeadroom = 67108864;

struct ContextFree {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};
using ContextHandle = std::unique_ptr<ZSTD_CCtx, ContextFree>;

bool setParameter(ZSTD_CCtx* context, ZSTD_cParameter parameter, int value) {
  return !ZSTD_isError(ZSTD_CCtx_setParameter(context, parameter, value));
}

// The configuration refuses a zstd without worker threads; a library swapped
// in under the program afterwards still compresses, on the caller's thread.
bool setOneWorker(ZSTD_CCtx* context) {
  if (setParameter(context, ZSTD_c_nbWorkers, 1)) return true;
  return setParameter(context, ZSTD_c_nbWorkers, 0);
}

bool sameFile(const FileStat& before, const FileStat& after) {
  // Only size, modification time and change time are compared, so a file rewritten with all three
  // unchanged passes.
  return after.size == before.size && after.mtimeNs == before.mtimeNs && after.ctimeNs == before.ctimeNs;
}

class StreamCompression {
 public:
  StreamCompression(BudgetAllocator* budget, const SystemIo& io, CodecMemoryGate& gate, int outputFd)
      : budget_(budget), io_(io), gate_(gate), outputFd_(outputFd) {}

  Status start(uint8_t level, uint64_t length) {
    VEX_TRY(pollCancellation());
    // The locked callbacks are used because the worker thread set below may also allocate through
    // the gate.
    context_.reset(ZSTD_createCCtx_advanced(zstdLockedGateMemory(gate_)));
    if (!context_) return failure();
    if (!setParameter(context_.get(), ZSTD_c_compressionLevel, level) ||
        !setParameter(context_.get(), ZSTD_c_checksumFlag, 1) || !setOneWorker(context_.get()) ||
        ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(context_.get(), length))) {
      return failure();
    }
    // The buffers come from the budget, outside the gate's limit, which is why
    // zstdSpoolStreamMemory adds their sizes.
    input_ = VEX_TRY(BudgetBuffer::allocate(budget_, ZSTD_CStreamInSize()));
    output_ = VEX_TRY(BudgetBuffer::allocate(budget_, ZSTD_CStreamOutSize()));
    return {};
  }

  // Reads the window through and compresses it; the bytes written.
  Result<uint64_t> run(FileWindow& window) {
    const uint64_t length = window.end - window.position;
    uint64_t read = 0;
    uint64_t written = 0;
    for (;;) {
      const size_t filled = VEX_TRY(readExactAt(window, input_.data(), input_.size()));
      VEX_TRY(pollCancellation());
      read += filled;
      const bool ended = window.position == window.end;
      ZSTD_inBuffer in{input_.data(), filled, 0};
      // Middle chunks use continue, and only the last uses end, which closes the frame and writes
      // its checksum. An empty input is ended at once and still yields a frame.
      const ZSTD_EndDirective directive = ended ? ZSTD_e_end : ZSTD_e_continue;
      for (;;) {
        VEX_TRY(pollCancellation());
        ZSTD_outBuffer out{output_.data(), output_.size(), 0};
        const size_t remaining = ZSTD_compressStream2(context_.get(), &out, &in, directive);
        VEX_TRY(pollCancellation());
        if (ZSTD_isError(remaining)) return failure();
        VEX_TRY(io_.writeAll(outputFd_, std::string_view(output_.data(), out.pos)));
        written += out.pos;
        // With continue, the step is done once the chunk is consumed. With end, the library must
        // also report nothing left to flush, so a consumed last chunk with remaining 5 takes
        // another pass.
        if (in.pos == in.size && (!ended || remaining == 0)) break;
      }
      if (ended) break;
    }
    // The total read must equal the window's span taken before the first read.
    if (read != length) return ErrorCode::SourceChanged;
    return written;
  }

  // Ends the library's worker before the gate it allocates through goes.
  void finish() {
    context_.reset();
    input_.reset();
    output_.reset();
  }

 private:
  // The error is read under the lock because the worker may still be recording a refusal. A
  // refused allocation surfaces as the gate's error instead of CodecFailed.
  ErrorCode failure() { return lockedGateErrorOr(gate_, ErrorCode::CodecFailed); }

  BudgetAllocator* budget_;
  const SystemIo& io_;
  CodecMemoryGate& gate_;
  int outputFd_;
  ContextHandle context_;
  BudgetBuffer input_;
  BudgetBuffer output_;
};

}  // namespace

Result<uint64_t> zstdSpoolReservation(uint8_t level, uint64_t length) {
  const size_t estimate = ZSTD_estimateCStreamSize_usingCParams(ZSTD_getCParams(level, length, 0));
  if (ZSTD_isError(estimate)) return ErrorCode::CodecFailed;
  uint64_t reservation;
  // For example, an estimate of 10 MiB reserves 30 MiB plus the 64 MiB headroom. Overflow at
  // either step gives Overflow.
  if (__builtin_mul_overflow(uint64_t{estimate}, uint64_t{3}, &reservation) ||
      __builtin_add_overflow(reservation, kReservationHeadroom, &reservation)) {
    return ErrorCode::Overflow;
  }
  return reservation;
}

Result<uint64_t> zstdSpoolStreamMemory(uint8_t level, uint64_t length) {
  uint64_t memory = VEX_TRY(zstdSpoolReservation(level, length));
  if (__builtin_add_overflow(memory, uint64_t{ZSTD_CStreamInSize()}, &memory) ||
      __builtin_add_overflow(memory, uint64_t{ZSTD_CStreamOutSize()}, &memory)) {
    return ErrorCode::Overflow;
  }
  return memory;
}

Result<ZstdSpoolPayload> compressSpoolWithZstd(BudgetAllocator* budget, const SystemIo& io, int inputFd,
                                               uint8_t level) {
  ZstdSpoolPayload payload;
  payload.file = VEX_TRY(createSpoolFile(io, "zstd-structured"));
  const FileStat before = VEX_TRY(io.fstat(inputFd));
  if (before.kind != FileKind::Regular) return ErrorCode::CodecFailed;
  const uint64_t bytes = VEX_TRY(zstdSpoolReservation(level, before.size));
  MemoryReservation reservation = VEX_TRY(MemoryReservation::make(budget, bytes));

  CodecMemoryGate gate(codecGateParent(budget), bytes);
  StreamCompression compression(budget, io, gate, payload.file.fd());
  // The window ends at the size seen by the first fstat, so bytes appended later are not read.
  FileWindow window{&io, inputFd, 0, before.size};
  // start and run share one result, so the finish and release below run on every road, including a
  // failed start.
  Result<uint64_t> written = [&]() -> Result<uint64_t> {
    VEX_TRY(compression.start(level, before.size));
    return compression.run(window);
  }();
  // finish is called before the reservation is released and before the error is checked.
  compression.finish();
  reservation.release();
  if (!written) return written.error();

  const FileStat after = VEX_TRY(io.fstat(inputFd));
  if (!sameFile(before, after)) return ErrorCode::SourceChanged;
  const FileStat output = VEX_TRY(io.fstat(payload.file.fd()));
  // The spool must hold exactly the bytes counted as written.
  if (output.kind != FileKind::Regular || output.size != *written) return ErrorCode::CodecFailed;
  payload.length = *written;
  return payload;
}

}  // namespace vex

/*
 * Buffers small writes and hands larger runs, or a full buffer, to drain, which each writer kind
 * defines. FdWriter sends bytes to a file descriptor, optionally at a tracked offset, and
 * FixedWriter copies them into fixed storage. The decimal and hex helpers format into stack arrays
 * and go through write. writeAllFd is a separate unbuffered loop for descriptors.
 */
#include "core/byte_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/cancel.h"

namespace vex {

Status ByteWriter::write(std::string_view bytes) {
  // An empty view may carry no pointer at all, which memcpy must not see.
  if (bytes.empty()) return {};
  if (buffer_.empty()) return drain(bytes);
  if (used_ + bytes.size() <= buffer_.size()) {
    std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return {};
  }
  // A run that no longer fits flushes the buffer first. If it is at least as long as the buffer it
  // then bypasses it: with a 4096-byte buffer holding 4000 bytes, a 200-byte write flushes the
  // 4000 and copies the 200.
  VEX_TRY(flush());
  if (bytes.size() >= buffer_.size()) return drain(bytes);
  std::memcpy(buffer_.data(), bytes.data(), bytes.size());
  used_ = bytes.size();
  return {};
}

Status ByteWriter::flush() {
  if (used_ == 0) return {};
  size_t count = used_;
  // Zeroed before draining, so a failed drain leaves the buffer empty and those bytes are not sent
  // again.
  used_ = 0;
  return drain(std::string_view(buffer_.data(), count));
}

Status ByteWriter::writeDecimal(uint64_t value) {
  char digits[20];
  size_t count = 0;
  do {
    // Digits fill from the end: 305 stores 5, then 0, then 3, right to left. Twenty places hold
    // the largest 64-bit value.
    digits[sizeof(digits) - 1 - count] = static_cast<char>('0' + value % 10);
    value /= 10;
    ++count;
  } while (value != 0);
  return write(std::string_view(digits + sizeof(digits) - count, count));
}

Status ByteWriter::writeSignedDecimal(int64_t value) {
  if (value >= 0) return writeDecimal(static_cast<uint64_t>(value));
  VEX_TRY(writeByte('-'));
  // Two's-complement negation done in unsigned arithmetic, so INT64_MIN yields 2^63 without signed
  // overflow.
  return writeDecimal(~static_cast<uint64_t>(value) + 1);
}

Status ByteWriter::writeHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char chunk[128];
  size_t used = 0;
  for (unsigned char byte : bytes) {
    chunk[used++] = kDigits[byte >> 4];
    chunk[used++] = kDigits[byte & 15];
    // Flushes every 64 input bytes; the even chunk size never splits a digit pair.
    if (used == sizeof(chunk)) {
      VEX_TRY(write(std::string_view(chunk, used)));
      used = 0;
    }
  }
  return write(std::string_view(chunk, used));
}

Status FdWriter::drain(std::string_view bytes) {
  // A reader that stopped reading blocked an earlier write until a signal
  // ended it: later writes would block the same way, so they fail at once.
  if (cancelled_) return ErrorCode::Cancelled;
  while (!bytes.empty()) {
    ssize_t written = positional_ ? ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset_))
                                  : ::write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        if (pollCancellation().ok()) continue;
        cancelled_ = true;
        return ErrorCode::Cancelled;
      }
      return ErrorCode::WriteFailed;
    }
    // Treated as failure because retrying a zero count would loop forever.
    if (written == 0) return ErrorCode::WriteFailed;
    bytes.remove_prefix(static_cast<size_t>(written));
    offset_ += static_cast<uint64_t>(written);
    // A signal that ends a blocked write after some bytes went through shows
    // as a short count, not as EINTR.
    if (!bytes.empty() && !pollCancellation().ok()) {
      cancelled_ = true;
      return ErrorCode::Cancelled;
    }
  }
  return {};
}

Status FixedWriter::drain(std::string_view bytes) {
  size_t room = capacity_ - length_;
  size_t count = bytes.size() < room ? bytes.size() : room;
  std::memcpy(storage_ + length_, bytes.data(), count);
  length_ += count;
  // Whatever fits stays written: 5 bytes with 2 free copy 2 and then fail.
  if (count < bytes.size()) return ErrorCode::WriteFailed;
  return {};
}

Status writeAllFd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        VEX_TRY(pollCancellation());
        continue;
      }
      // Unlike FdWriter, no cancellation is remembered between calls, and other errno values map
      // through errorFromErrno.
      return errorFromErrno(errno);
    }
    if (written == 0) return ErrorCode::WriteFailed;
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

}  // namespace vex

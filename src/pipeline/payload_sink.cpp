/*
 * Frames under 256 KiB are copied into a 1 MiB buffer reserved on first use. Larger ones flush
 * that buffer first, which keeps file order, and are then written directly. Writeback to disk
 * starts after each 16 MiB written.
 */
#include "pipeline/payload_sink.h"

#include <fcntl.h>

#include "core/failure_detail.h"

namespace vex {

Status PayloadSink::append(std::string_view bytes) {
  if (bytes.size() >= kDirectBytes) {
    VEX_TRY(flush());
    return write(bytes);
  }
  if (buffer_.capacity() == 0) VEX_TRY(buffer_.reserve(kBufferBytes));
  if (buffer_.size() + bytes.size() > buffer_.capacity()) VEX_TRY(flush());
  return buffer_.append(bytes);
}

Status PayloadSink::flush() {
  if (buffer_.empty()) return {};
  Status written = write(buffer_.view());
  // The buffer is emptied even when the write failed, and that failure is still returned.
  buffer_.clear();
  return written;
}

Status PayloadSink::write(std::string_view bytes) {
  VEX_TRY(namingOutput(io_.writeAll(fd_, bytes), named_));
  unsubmitted_ += bytes.size();
  if (unsubmitted_ >= kWritebackBytes) startWriteback();
  return {};
}

void PayloadSink::startWriteback() {
  // A file system that cannot do this only makes the final flush longer.
  (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
  unsubmitted_ = 0;
}

}  // namespace vex

#pragma once
#include <cstdint>
#include <string_view>

#include "core/byte_writer.h"
#include "core/result.h"
#include "core/terminal_text.h"

namespace vex {

// Collects a long report in 64 KiB pieces before handing them to `target`,
// so a listing of a million members costs a few thousand writes rather than
// one per buffer-full of a small standard-output buffer. finish() hands over
// the rest; what was not finished is dropped.
class BatchingWriter final : public ByteWriter {
 public:
  explicit BatchingWriter(ByteWriter& target) : ByteWriter(64 * 1024), target_(target) {}
  Status finish() { return flush(); }

 protected:
  Status drain(std::string_view bytes) override { return target_.write(bytes); }

 private:
  ByteWriter& target_;
};

// `mode` in octal, zero-padded to at least four digits ("0644").
Status writeOctalMode(ByteWriter& out, uint64_t mode);

}  // namespace vex

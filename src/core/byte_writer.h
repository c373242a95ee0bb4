#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vex {

// Buffered byte output. Subclasses provide the sink through drain(); every
// failure to deliver bytes is WriteFailed.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  ByteWriter(const ByteWriter&) = delete;
  ByteWriter& operator=(const ByteWriter&) = delete;

  Status write(std::string_view bytes);
  Status write(const void* data, size_t length) {
    return write(std::string_view(static_cast<const char*>(data), length));
  }
  Status writeByte(char byte) { return write(std::string_view(&byte, 1)); }
  Status writeDecimal(uint64_t value);
  Status writeSignedDecimal(int64_t value);
  // Lower-case hexadecimal, two digits per byte.
  Status writeHex(std::string_view bytes);
  // Texts, single bytes and unsigned numbers (in decimal) in turn, up to
  // the first failure: writeParts("spawned ", count, '\n').
  template <class... Parts>
  Status writeParts(const Parts&... parts) {
    Status status;
    (void)((status = writePart(parts), status.ok()) && ...);
    return status;
  }
  // Hands every buffered byte to the sink.
  Status flush();

 protected:
  explicit ByteWriter(size_t bufferCapacity) : buffer_(bufferCapacity) {}
  virtual Status drain(std::string_view bytes) = 0;

 private:
  Status writePart(std::string_view text) { return write(text); }
  Status writePart(char byte) { return writeByte(byte); }
  Status writePart(uint64_t number) { return writeDecimal(number); }
  Status writePart(uint32_t number) { return writeDecimal(number); }
  Status writePart(uint8_t number) { return writeDecimal(number); }

  std::vector<char> buffer_;
  size_t used_ = 0;
};

// A writer on a descriptor: standard output and error, or an open file.
// Streaming mode writes at the descriptor's position; positional mode writes
// with pwrite from `offset` onward.
class FdWriter final : public ByteWriter {
 public:
  explicit FdWriter(int fd, size_t bufferCapacity = 4096) : ByteWriter(bufferCapacity), fd_(fd) {}
  struct AtOffset {
    uint64_t offset;
  };
  FdWriter(int fd, AtOffset at, size_t bufferCapacity = 65536)
      : ByteWriter(bufferCapacity), fd_(fd), positional_(true), offset_(at.offset) {}
  int fd() const { return fd_; }
  uint64_t offset() const { return offset_; }

 protected:
  Status drain(std::string_view bytes) override;

 private:
  int fd_;
  bool cancelled_ = false;
  bool positional_ = false;
  uint64_t offset_ = 0;
};

// A fixed-capacity writer: keeps what fits, then fails with WriteFailed.
class FixedWriter final : public ByteWriter {
 public:
  FixedWriter(char* storage, size_t capacity) : ByteWriter(0), storage_(storage), capacity_(capacity) {}
  std::string_view text() const { return std::string_view(storage_, length_); }

 protected:
  Status drain(std::string_view bytes) override;

 private:
  char* storage_;
  size_t capacity_;
  size_t length_ = 0;
};

// A growable in-memory writer.
class StringWriter final : public ByteWriter {
 public:
  StringWriter() : ByteWriter(0) {}
  const std::string& text() const { return text_; }
  std::string take() { return std::move(text_); }

 protected:
  Status drain(std::string_view bytes) override {
    text_.append(bytes);
    return {};
  }

 private:
  std::string text_;
};

// Writes every byte to `fd`, retrying short and interrupted writes; errors are
// mapped from errno.
Status writeAllFd(int fd, std::string_view bytes);

}  // namespace vex

/*
 * Produces an .xz stream of one fixed shape from a file. liblzma first encodes the file at kPreset
 * with a CRC64 check into a spool file. checkEncoderStream then proves that output has exactly the
 * expected single-block layout. canonicalizeXzStream rewrites it into a second spool file whose
 * block header also records the compressed and uncompressed sizes, with an index and footer
 * rebuilt to match. The compressed data and check bytes are copied unchanged; every encoder
 * allocation goes through a CodecMemoryGate, and the source is compared by fstat before and after
 * encoding.
 */
#include "solid/canonical_xz.h"

#include <lzma.h>

#include <array>
#include <cstring>
#include <memory>

#include "codec/codec_memory_gate.h"
#include "core/cancel.h"
#include "core/system_fd.h"
#include "core/file_window.h"

namespace vex {
namespace {

// canonicalXzSpoolMemory and encodeCanonicalXzSpool both size their reservations from this same
// preset.
constexpr uint32_t kPreset = 9 | LZMA_PRESET_EXTREME;
// The read and write step, and also the size of each of the encoder's two buffers.
constexpr size_t kStep = 65536;
constexpr size_t kStreamHeaderBytes = 12;
constexpr size_t kStreamFooterBytes = 12;
constexpr size_t kCheckBytes = 8;  // CRC64
// Compared byte for byte with the encoder's output and written unchanged as the new stream's
// header. Its bytes 6 and 7 also go into the footer.
constexpr uint8_t kStreamHeader[kStreamHeaderBytes] = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00,
                                                       0x00, 0x04, 0xE6, 0xD6, 0xB4, 0x46};
constexpr uint8_t kLzma2Filter = 0x21;
constexpr uint8_t kDictionary64MiB = 0x1C;
constexpr uint8_t kBlockFlagsWithSizes = 0xC0;

// Rounds up to a multiple of 4: 13 gives 16, and 16 stays 16.
uint64_t roundUp4(uint64_t value) { return (value + 3) & ~uint64_t{3}; }

uint32_t crc32Of(const uint8_t* bytes, size_t length) { return lzma_crc32(bytes, length, 0); }

uint32_t readLe32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

void appendLe32(std::string& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(value >> shift));
}

// Seven bits per byte, low bits first, with the high bit set on every byte but the last. For
// example, 300 gives 0xAC 0x02.
void appendXzVarint(std::string& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// A .xz multibyte integer at `at` within `length` bytes (at most 9 bytes, no
// redundant trailing zero byte). CodecFailed.
Result<uint64_t> readXzVarint(const uint8_t* bytes, size_t length, size_t& at) {
  uint64_t value = 0;
  for (int i = 0; i < 9; ++i) {
    if (at >= length) return ErrorCode::CodecFailed;
    const uint8_t byte = bytes[at++];
    value |= uint64_t{byte & 0x7Fu} << (7 * i);
    if ((byte & 0x80) == 0) {
      // A final zero byte after others is a redundant encoding, so 0x80 0x00 is refused even
      // though it reads as 0.
      if (byte == 0 && i > 0) return ErrorCode::CodecFailed;
      return value;
    }
  }
  // Nine bytes in a row all carried the continuation bit.
  return ErrorCode::CodecFailed;
}

bool allZero(const uint8_t* bytes, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// Exactly `length` bytes at `offset` of the encoder's stream, or CodecFailed.
Status readStreamBytes(const SystemIo& io, int fd, uint8_t* out, size_t length, uint64_t offset) {
  // A short read is treated as a malformed stream, not as an end of file to tolerate.
  if (VEX_TRY(io.readAt(fd, out, length, offset)) != length) return ErrorCode::CodecFailed;
  return {};
}

// What the checks found of the encoder's single block.
struct EncodedBlock {
  uint64_t headerBytes = 0;      // H
  uint64_t compressedBytes = 0;  // L
  uint64_t unpaddedSize = 0;     // U
};

// The stream must be the encoder's one shape: the fixed stream header, one
// block without sizes in its header, an index of one record, and a footer
// that matches the header.
Result<EncodedBlock> checkEncoderStream(const SystemIo& io, int fd, uint64_t streamLength, uint64_t inputSize) {
  // The stream must hold at least a header and a footer, so the footer offset below cannot wrap.
  if (streamLength < kStreamHeaderBytes + kStreamFooterBytes) return ErrorCode::CodecFailed;
  uint8_t header[kStreamHeaderBytes];
  VEX_TRY(readStreamBytes(io, fd, header, sizeof header, 0));
  if (std::memcmp(header, kStreamHeader, sizeof header) != 0) return ErrorCode::CodecFailed;

  uint8_t footer[kStreamFooterBytes];
  VEX_TRY(readStreamBytes(io, fd, footer, sizeof footer, streamLength - kStreamFooterBytes));
  // The footer starts with a CRC32 of its bytes 4 to 9, then the backward size, then two flag
  // bytes that must equal the header's, and it ends in "YZ".
  if (footer[10] != 'Y' || footer[11] != 'Z' || footer[8] != header[6] || footer[9] != header[7] ||
      crc32Of(footer + 4, 6) != readLe32(footer)) {
    return ErrorCode::CodecFailed;
  }
  const uint32_t backward = readLe32(footer + 4);
  // The backward size stores index length / 4 - 1. Values 1 to 15 allow 8 to 64 bytes, the size of
  // the index buffer; for example, 2 gives a 12-byte index.
  if (backward < 1 || backward > 15) return ErrorCode::CodecFailed;
  const uint64_t indexBytes = (uint64_t{backward} + 1) * 4;
  // The index must fit between header and footer, which keeps indexStart after the header.
  if (indexBytes > streamLength - kStreamHeaderBytes - kStreamFooterBytes) return ErrorCode::CodecFailed;

  uint8_t index[64];
  const uint64_t indexStart = streamLength - kStreamFooterBytes - indexBytes;
  VEX_TRY(readStreamBytes(io, fd, index, indexBytes, indexStart));
  // The index begins with an indicator byte of 0, and its last four bytes are a CRC32 of the rest.
  if (crc32Of(index, indexBytes - 4) != readLe32(index + indexBytes - 4) || index[0] != 0x00) {
    return ErrorCode::CodecFailed;
  }
  size_t at = 1;
  const size_t indexBody = indexBytes - 4;
  // There must be exactly one record: its unpadded size, then an uncompressed size equal to the
  // input size. Everything after that, up to the CRC, must be zero padding.
  if (VEX_TRY(readXzVarint(index, indexBody, at)) != 1) return ErrorCode::CodecFailed;
  EncodedBlock block;
  block.unpaddedSize = VEX_TRY(readXzVarint(index, indexBody, at));
  if (VEX_TRY(readXzVarint(index, indexBody, at)) != inputSize || !allZero(index, at, indexBody)) {
    return ErrorCode::CodecFailed;
  }

  // A block header is at most (255 + 1) × 4 = 1024 bytes. At first only its size byte is read.
  uint8_t blockHeader[1024];
  VEX_TRY(readStreamBytes(io, fd, blockHeader, 1, kStreamHeaderBytes));
  // A size byte of 0 would mark an index, not a block.
  if (blockHeader[0] == 0) return ErrorCode::CodecFailed;
  block.headerBytes = (uint64_t{blockHeader[0]} + 1) * 4;
  if (block.unpaddedSize < block.headerBytes) return ErrorCode::CodecFailed;
  if (kStreamHeaderBytes + block.headerBytes > streamLength) return ErrorCode::CodecFailed;
  VEX_TRY(readStreamBytes(io, fd, blockHeader, block.headerBytes, kStreamHeaderBytes));
  const size_t headerBody = block.headerBytes - 4;
  // The header's last four bytes are a CRC32 of the rest.
  if (crc32Of(blockHeader, headerBody) != readLe32(blockHeader + headerBody)) return ErrorCode::CodecFailed;
  // Byte 1 holds the block flags, and 0 means one filter with no sizes. Parsing then continues at
  // byte 2: the filter id, a property size of 1, the one dictionary byte, and zero padding to the
  // CRC.
  at = 2;
  if (blockHeader[1] != 0x00 || VEX_TRY(readXzVarint(blockHeader, headerBody, at)) != kLzma2Filter ||
      VEX_TRY(readXzVarint(blockHeader, headerBody, at)) != 1 || at >= headerBody ||
      blockHeader[at++] != kDictionary64MiB || !allZero(blockHeader, at, headerBody)) {
    return ErrorCode::CodecFailed;
  }
  // The unpadded size is header + compressed data + check, so the compressed length follows by
  // subtraction. For example, U 1000 and H 12 give L 980.
  if (block.unpaddedSize < block.headerBytes + kCheckBytes) return ErrorCode::CodecFailed;
  block.compressedBytes = block.unpaddedSize - block.headerBytes - kCheckBytes;
  // Keeps roundUp4 below from wrapping.
  if (block.unpaddedSize > UINT64_MAX - 3) return ErrorCode::Overflow;
  // The padded block must end exactly where the index starts, which rules out both gaps and a
  // second block.
  if (kStreamHeaderBytes + roundUp4(block.unpaddedSize) != indexStart) return ErrorCode::CodecFailed;
  return block;
}

// Pads `bytes` with zeros so that, with the CRC32 after them, it fills a
// multiple of 4 bytes, then appends that CRC32.
void padAndSeal(std::string& bytes) {
  // For example, 10 bytes are resized to 12, so the CRC brings the total to 16.
  bytes.resize(roundUp4(bytes.size() + 4) - 4, '\0');
  appendLe32(bytes, crc32Of(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Adds to `written`, so the final length can be checked against fstat.
Status writeText(const SystemIo& io, int fd, const std::string& bytes, uint64_t& written) {
  VEX_TRY(io.writeAll(fd, bytes));
  written += bytes.size();
  return {};
}

ErrorCode encoderFailure(const CodecMemoryGate& gate, lzma_ret ret) {
  // An error the gate recorded is reported ahead of liblzma's own code.
  if (gate.error != ErrorCode::None) return gate.error;
  if (ret == LZMA_MEM_ERROR) return ErrorCode::OutOfMemory;
  if (ret == LZMA_MEMLIMIT_ERROR) return ErrorCode::MemoryBudgetExceeded;
  return ErrorCode::CodecFailed;
}

// Deleter, so lzma_end runs on every return once the encoder exists.
struct LzmaStreamEnd {
  void operator()(lzma_stream* stream) const { lzma_end(stream); }
};

// The encoder's own stream of the input, written to `output`. Returns the
// input's size.
Result<uint64_t> encodeInto(BudgetAllocator* budget, const SystemIo& io, int inputFd, const SpoolFile& output,
                            uint64_t reservation) {
  // The size and times taken here are compared again after encoding.
  const FileStat before = VEX_TRY(io.fstat(inputFd));
  if (before.kind != FileKind::Regular) return ErrorCode::CodecFailed;
  VEX_TRY(pollCancellation());

  CodecMemoryGate gate(codecGateParent(budget), reservation);
  lzma_allocator allocator = lzmaGateAllocator(gate);
  lzma_stream stream = LZMA_STREAM_INIT;
  stream.allocator = &allocator;
  // Every liblzma allocation goes through the gate's allocator.
  lzma_ret ret = lzma_easy_encoder(&stream, kPreset, LZMA_CHECK_CRC64);
  if (ret != LZMA_OK) return encoderFailure(gate, ret);
  std::unique_ptr<lzma_stream, LzmaStreamEnd> ending(&stream);
  BudgetBuffer input = VEX_TRY(BudgetBuffer::allocate(budget, kStep));
  BudgetBuffer produced = VEX_TRY(BudgetBuffer::allocate(budget, kStep));

  // The window is bounded by the size seen at the start.
  FileWindow window{&io, inputFd, 0, before.size};
  bool inputEnded = false;
  for (;;) {
    VEX_TRY(pollCancellation());
    // Refills only when the encoder has consumed the buffer. A read of 0 bytes marks the end and
    // switches the encoder to LZMA_FINISH.
    if (stream.avail_in == 0 && !inputEnded) {
      const size_t got = VEX_TRY(readExactAt(window, input.data(), kStep));
      stream.next_in = reinterpret_cast<const uint8_t*>(input.data());
      stream.avail_in = got;
      inputEnded = got == 0;
    }
    stream.next_out = reinterpret_cast<uint8_t*>(produced.data());
    stream.avail_out = kStep;
    const size_t inBefore = stream.avail_in;
    ret = lzma_code(&stream, inputEnded ? LZMA_FINISH : LZMA_RUN);
    VEX_TRY(pollCancellation());
    if (ret != LZMA_OK && ret != LZMA_STREAM_END) return encoderFailure(gate, ret);
    // Each step's output is written before the loop decides to stop, so the last bytes reach the
    // spool.
    const size_t out = kStep - stream.avail_out;
    VEX_TRY(io.writeAll(output.fd(), std::string_view(produced.data(), out)));
    if (ret == LZMA_STREAM_END) break;
    // Making no progress after the end of input would loop forever, so it is refused.
    if (out == 0 && stream.avail_in == inBefore && inputEnded) return ErrorCode::CodecFailed;
  }
  if (!inputEnded || stream.avail_in != 0) return ErrorCode::CodecFailed;

  const FileStat after = VEX_TRY(io.fstat(inputFd));
  // Any change of size, mtime or ctime during encoding is reported as SourceChanged.
  if (after.size != before.size || after.mtimeNs != before.mtimeNs || after.ctimeNs != before.ctimeNs) {
    return ErrorCode::SourceChanged;
  }
  return before.size;
}

}  // namespace

// Rewrites a checked stream: the same stream header, a new block header carrying both sizes, the
// compressed data copied in kStep pieces, new padding, the old check bytes, then a rebuilt index
// and footer.
Result<CanonicalXzSpool> canonicalizeXzStream(const SystemIo& io, int streamFd, uint64_t streamLength,
                                              uint64_t inputSize) {
  const EncodedBlock block = VEX_TRY(checkEncoderStream(io, streamFd, streamLength, inputSize));

  std::string header(1, '\0');  // its size byte, known once the fields are
  header.push_back(static_cast<char>(kBlockFlagsWithSizes));
  appendXzVarint(header, block.compressedBytes);
  appendXzVarint(header, inputSize);
  header.push_back(static_cast<char>(kLzma2Filter));
  header.push_back(1);
  header.push_back(static_cast<char>(kDictionary64MiB));
  // The size is rounded together with the CRC. For example, 10 field bytes plus 4 give 16, stored
  // as size byte 3.
  const uint64_t newHeaderBytes = roundUp4(header.size() + 4);
  // The size byte can describe at most 256 × 4 = 1024 bytes.
  if (newHeaderBytes / 4 - 1 > 255) return ErrorCode::CodecFailed;
  header[0] = static_cast<char>(newHeaderBytes / 4 - 1);
  padAndSeal(header);

  CanonicalXzSpool canonical;
  canonical.file = VEX_TRY(createSpoolFile(io, "xz-solid-canonical"));
  const int out = canonical.file.fd();
  uint64_t written = 0;
  VEX_TRY(writeText(io, out, std::string(reinterpret_cast<const char*>(kStreamHeader), kStreamHeaderBytes), written));
  VEX_TRY(writeText(io, out, header, written));

  std::array<char, kStep> step;
  // The compressed data starts after the old header, and its length L is kept.
  const uint64_t dataStart = kStreamHeaderBytes + block.headerBytes;
  for (uint64_t copied = 0; copied < block.compressedBytes;) {
    const size_t take = static_cast<size_t>(std::min<uint64_t>(kStep, block.compressedBytes - copied));
    VEX_TRY(readStreamBytes(io, streamFd, reinterpret_cast<uint8_t*>(step.data()), take, dataStart + copied));
    VEX_TRY(io.writeAll(out, std::string_view(step.data(), take)));
    copied += take;
    written += take;
  }
  // Pads the new block to a multiple of 4. For example, a 16-byte header and L 981 end at 997, so
  // 3 zero bytes follow.
  VEX_TRY(writeText(io, out, std::string((4 - (newHeaderBytes + block.compressedBytes) % 4) % 4, '\0'), written));
  // The old padding is skipped to reach the old check bytes. They are copied unchanged because the
  // data they cover is the same.
  const uint64_t oldPadding = roundUp4(block.unpaddedSize) - block.unpaddedSize;
  uint8_t check[kCheckBytes];
  VEX_TRY(readStreamBytes(io, streamFd, check, kCheckBytes, dataStart + block.compressedBytes + oldPadding));
  VEX_TRY(writeText(io, out, std::string(reinterpret_cast<const char*>(check), kCheckBytes), written));

  std::string index(1, '\0');
  appendXzVarint(index, 1);
  // The record's unpadded size uses the new header size, while the uncompressed size is unchanged.
  appendXzVarint(index, newHeaderBytes + block.compressedBytes + kCheckBytes);
  appendXzVarint(index, inputSize);
  padAndSeal(index);
  VEX_TRY(writeText(io, out, index, written));

  std::string footerBody;
  // The backward size comes from the new index, so a 12-byte index stores 2.
  appendLe32(footerBody, static_cast<uint32_t>(index.size() / 4 - 1));
  footerBody.push_back(static_cast<char>(kStreamHeader[6]));
  footerBody.push_back(static_cast<char>(kStreamHeader[7]));
  footerBody += "YZ";
  std::string footer;
  // A CRC32 over the six bytes that follow it, the same check checkEncoderStream applies.
  appendLe32(footer, crc32Of(reinterpret_cast<const uint8_t*>(footerBody.data()), 6));
  footer += footerBody;
  VEX_TRY(writeText(io, out, footer, written));

  const FileStat stat = VEX_TRY(io.fstat(out));
  // The spool's size must match the bytes counted as written.
  if (stat.kind != FileKind::Regular || stat.size != written) return ErrorCode::CodecFailed;
  canonical.length = written;
  return canonical;
}

Result<uint64_t> canonicalXzSpoolMemory() {
  // liblzma returns UINT64_MAX when it cannot give a usage for the preset.
  const uint64_t usage = lzma_easy_encoder_memusage(kPreset);
  if (usage == UINT64_MAX) return ErrorCode::CodecFailed;
  if (usage > UINT64_MAX - 3 * kStep) return ErrorCode::Overflow;
  return usage + 3 * kStep;  // the reservation's slack and the two buffers
}

Result<CanonicalXzSpool> encodeCanonicalXzSpool(BudgetAllocator* budget, const SystemIo& io,
                                                std::string_view inputPath) {
  const uint64_t usage = lzma_easy_encoder_memusage(kPreset);
  if (usage == UINT64_MAX) return ErrorCode::CodecFailed;
  if (usage > UINT64_MAX - kStep) return ErrorCode::Overflow;
  // Held until return; it covers the encoder and the gate's reservation passed to encodeInto.
  MemoryReservation reservation = VEX_TRY(MemoryReservation::make(budget, usage + kStep));

  SpoolFile encoded = VEX_TRY(createSpoolFile(io, "xz-stream"));
  SystemFd input(io, VEX_TRY(io.open(inputPath, OpenOptions{})));
  const uint64_t inputSize = VEX_TRY(encodeInto(budget, io, input.get(), encoded, usage + kStep));
  // The input is closed before canonicalizing, and only the spool is read from here on.
  input.reset();
  const FileStat stream = VEX_TRY(io.fstat(encoded.fd()));
  if (stream.kind != FileKind::Regular) return ErrorCode::CodecFailed;
  return canonicalizeXzStream(io, encoded.fd(), stream.size, inputSize);
}

}  // namespace vex

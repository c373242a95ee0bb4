#include "classify.h"

#include <string.h>
#include <unistd.h>

namespace format_sniffer {
namespace {

constexpr size_t kEndRecordSize = 22;
constexpr size_t kLargestZipComment = 65535;
constexpr size_t kFooterWindowSize = kLargestZipComment + kEndRecordSize;

constexpr size_t kTarBlockSize = 512;
constexpr size_t kTarChecksumOffset = 148;
constexpr size_t kTarChecksumSize = 8;

unsigned readLe16(const unsigned char* bytes) { return bytes[0] | (unsigned(bytes[1]) << 8); }

// The head as read. `has` tells whether `magic` (a literal, its terminating
// NUL left out) stands at `offset`; a head shorter than `needed` bytes, or
// than the end of the magic, cannot match.
struct HeadView {
  const unsigned char* bytes;
  size_t length;

  template <size_t N>
  bool has(size_t offset, const char (&magic)[N], size_t needed = 0) const {
    const size_t magicLength = N - 1;
    if (needed < offset + magicLength) needed = offset + magicLength;
    return length >= needed && memcmp(bytes + offset, magic, magicLength) == 0;
  }
};

bool isZipRecordStart(const HeadView& head) {
  if (head.length < 4 || !head.has(0, "PK")) return false;
  static const unsigned char pairs[][2] = {{1, 2}, {3, 4}, {5, 6}, {7, 8}, {6, 6}, {6, 7}};
  for (const auto& pair : pairs) {
    if (head.bytes[2] == pair[0] && head.bytes[3] == pair[1]) return true;
  }
  return false;
}

bool isZstdSkippableFrame(const HeadView& head) {
  return head.length >= 4 && (head.bytes[0] & 0xF0) == 0x50 && head.has(1, "\x2A\x4D\x18");
}

// An old-style tar header: the checksum field holds, in octal, the sum of the
// block's bytes with the field itself counted as spaces. Old writers summed
// signed chars, so either sum is accepted.
bool hasTarChecksum(const HeadView& head) {
  if (head.length < kTarBlockSize || head.bytes[0] == 0) return false;
  int64_t unsignedSum = 0;
  int64_t signedSum = 0;
  for (size_t i = 0; i < kTarBlockSize; ++i) {
    bool inField = i >= kTarChecksumOffset && i < kTarChecksumOffset + kTarChecksumSize;
    unsigned char byte = inField ? ' ' : head.bytes[i];
    unsignedSum += byte;
    signedSum += static_cast<signed char>(byte);
  }
  int64_t stored = 0;
  bool anyDigit = false;
  for (size_t i = kTarChecksumOffset; i < kTarChecksumOffset + kTarChecksumSize; ++i) {
    unsigned char byte = head.bytes[i];
    if (byte == 0 || byte == ' ') continue;
    if (byte < '0' || byte > '7') return false;
    stored = stored * 8 + (byte - '0');
    anyDigit = true;
  }
  return anyDigit && (stored == unsignedSum || stored == signedSum);
}

bool isZeroBlockPair(const HeadView& head) {
  if (head.length < kHeadSize) return false;
  for (size_t i = 0; i < kHeadSize; ++i) {
    if (head.bytes[i] != 0) return false;
  }
  return true;
}

// The leading signatures in the order they are tried; the first match wins.
const char* leadingKind(const HeadView& head) {
  if (head.has(0, "VEX0")) return "vex";
  if (head.has(0, "VEXE\r\n\x1A\n")) return "vex";
  if (head.has(0, "7z\xBC\xAF\x27\x1C")) return "7z";
  if (head.has(0, "Rar!\x1A\x07\x01\x00")) return "rar5";
  if (head.has(0, "Rar!\x1A\x07\x00")) return "rar";
  if (isZipRecordStart(head)) return "zip";
  if (head.has(0, "\x1F\x8B")) return "gzip";
  if (head.has(0, "\xFD" "7zXZ\x00")) return "xz";
  if (head.has(0, "BZh")) return "bzip2";
  if (head.has(0, "\x28\xB5\x2F\xFD")) return "zstd";
  if (isZstdSkippableFrame(head)) return "zstd";
  if (head.has(0, "\x7F" "ELF")) return "executable";
  if (head.has(0, "MZ")) return "executable";
  if (head.has(257, "ustar", kTarBlockSize)) return "tar";
  if (hasTarChecksum(head)) return "tar";
  if (isZeroBlockPair(head)) return "tar";
  return nullptr;
}

}  // namespace

Verdict classify(int fd, int64_t size, const unsigned char* head, size_t headLength) {
  if (const char* kind = leadingKind(HeadView{head, headLength})) return {kind, "prefix"};
  if (findZipFooter(fd, size)) return {"zip", "zip_footer"};
  return {"unknown", "unrecognized"};
}

bool findZipFooter(int fd, int64_t size) {
  static unsigned char window[kFooterWindowSize];
  if (size < static_cast<int64_t>(kEndRecordSize)) return false;
  const size_t w = size < static_cast<int64_t>(kFooterWindowSize) ? static_cast<size_t>(size) : kFooterWindowSize;
  if (pread(fd, window, w, size - static_cast<int64_t>(w)) != static_cast<ssize_t>(w)) return false;
  // Nearest the end first: a comment may itself hold the record's signature.
  for (size_t p = w - kEndRecordSize + 1; p-- > 0;) {
    const unsigned char* record = window + p;
    if (memcmp(record, "PK\x05\x06", 4) != 0) continue;
    const unsigned thisDisk = readLe16(record + 4);
    const unsigned directoryDisk = readLe16(record + 6);
    const size_t commentLength = readLe16(record + 20);
    if (p + kEndRecordSize + commentLength == w && thisDisk >= directoryDisk) return true;
  }
  return false;
}

}  // namespace format_sniffer

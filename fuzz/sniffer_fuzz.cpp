// Feeds files to the format-sniffer's classifier and holds its verdict to a
// plain reading of the signature table: every leading test tried in order
// on the head, then the zip end record searched for over the whole file.
//
// Input: one byte g, then the file's bytes. With g from C0 (hexadecimal) up
// the file is made larger than the footer window: 4 x (g - C0) KiB of zero
// bytes stand between the first and the second half of the bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "classify.h"

namespace {

using format_sniffer::Verdict;

constexpr size_t kEndRecord = 22;
constexpr size_t kFooterWindow = 65535 + kEndRecord;

bool at(std::string_view bytes, size_t offset, std::string_view magic) {
  return bytes.size() >= offset + magic.size() && bytes.substr(offset, magic.size()) == magic;
}

unsigned le16(std::string_view bytes, size_t offset) {
  return static_cast<uint8_t>(bytes[offset]) | static_cast<uint8_t>(bytes[offset + 1]) << 8;
}

bool tarChecksum(std::string_view head) {
  if (head.size() < 512 || head[0] == 0) return false;
  long unsignedSum = 0, signedSum = 0, stored = 0;
  int digits = 0;
  for (size_t i = 0; i < 512; ++i) {
    const char byte = i >= 148 && i < 156 ? ' ' : head[i];
    unsignedSum += static_cast<uint8_t>(byte);
    signedSum += static_cast<signed char>(byte);
  }
  for (size_t i = 148; i < 156; ++i) {
    const char byte = head[i];
    if (byte == 0 || byte == ' ') continue;
    if (byte < '0' || byte > '7') return false;
    stored = stored * 8 + (byte - '0');
    ++digits;
  }
  return digits > 0 && (stored == unsignedSum || stored == signedSum);
}

// The leading tests in their order; null when none matches.
const char* leadingKind(std::string_view head) {
  if (at(head, 0, "VEX0") || at(head, 0, "VEXE\r\n\x1a\n")) return "vex";
  if (at(head, 0, "7z\xbc\xaf\x27\x1c")) return "7z";
  if (at(head, 0, std::string_view("Rar!\x1a\x07\x01\x00", 8))) return "rar5";
  if (at(head, 0, std::string_view("Rar!\x1a\x07\x00", 7))) return "rar";
  for (std::string_view pair : {"\x01\x02", "\x03\x04", "\x05\x06", "\x07\x08", "\x06\x06", "\x06\x07"}) {
    if (at(head, 0, "PK") && at(head, 2, pair)) return "zip";
  }
  if (at(head, 0, "\x1f\x8b")) return "gzip";
  if (at(head, 0, std::string_view("\xfd" "7zXZ\x00", 6))) return "xz";
  if (at(head, 0, "BZh")) return "bzip2";
  if (at(head, 0, "\x28\xb5\x2f\xfd")) return "zstd";
  if (head.size() >= 4 && (static_cast<uint8_t>(head[0]) >> 4) == 5 && at(head, 1, "\x2a\x4d\x18")) return "zstd";
  if (at(head, 0, "\x7f" "ELF") || at(head, 0, "MZ")) return "executable";
  if (head.size() >= 512 && at(head, 257, "ustar")) return "tar";
  if (tarChecksum(head)) return "tar";
  if (head.size() == 1024 && head.find_first_not_of('\0') == std::string_view::npos) return "tar";
  return nullptr;
}

// An end record whose comment reaches exactly the end of the file, within
// the last 65557 bytes.
bool zipFooter(std::string_view file) {
  const size_t first = file.size() > kFooterWindow ? file.size() - kFooterWindow : 0;
  for (size_t p = first; p + kEndRecord <= file.size(); ++p) {
    if (file[p] != 'P' || !at(file, p, "PK\x05\x06")) continue;
    if (p + kEndRecord + le16(file, p + 20) == file.size() && le16(file, p + 4) >= le16(file, p + 6)) return true;
  }
  return false;
}

int gFd = -1;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (gFd < 0) gFd = memfd_create("sniffed", MFD_CLOEXEC);
  if (gFd < 0) __builtin_trap();
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string file(bytes.substr(0, bytes.size() / 2));
  const size_t gap = data[0] >= 0xc0 ? size_t{data[0] - 0xc0u} << 12 : 0;
  file.append(gap, '\0');
  file.append(bytes.substr(bytes.size() / 2));
  if (ftruncate(gFd, 0) != 0 || pwrite(gFd, file.data(), file.size(), 0) != static_cast<ssize_t>(file.size())) {
    __builtin_trap();
  }
  const std::string_view head = std::string_view(file).substr(0, format_sniffer::kHeadSize);
  const Verdict verdict = format_sniffer::classify(gFd, static_cast<int64_t>(file.size()),
                                                   reinterpret_cast<const unsigned char*>(head.data()), head.size());
  const char* kind = leadingKind(head);
  const bool footer = kind == nullptr && zipFooter(file);
  const std::string_view expectedKind = kind != nullptr ? kind : footer ? "zip" : "unknown";
  const std::string_view expectedBasis = kind != nullptr ? "prefix" : footer ? "zip_footer" : "unrecognized";
  if (expectedKind != verdict.kind || expectedBasis != verdict.basis) __builtin_trap();
  return 0;
}

/*
 * Builds RAR archives in memory for the reader tests: single rar5 archives, rar5 volume sets
 * holding one split entry, and rar 1.5 to 4 archives. Each header is wrapped in a block that
 * carries a CRC32 from crc32 over the block's bytes. Integers are written either as fixed-width
 * little-endian values by putLe or as 7-bit variable-length integers by putVint. Every builder
 * writes the signature, a main header, one header plus the entry's bytes for each entry, and an
 * end block.
 */
#include "rar_fixtures.h"

#include <array>
#include <ctime>

namespace foreign_test {
namespace {

// Table for the reflected CRC-32 polynomial 0xEDB88320, built once on first use through a
// function-local static.
const std::array<uint32_t, 256>& crcTable() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

// Writes the low byte first, so putLe(out, 0x1234, 2) appends 0x34 0x12. Bits above `bytes` bytes
// are dropped.
void putLe(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Writes 7 bits per byte, lowest group first, and sets the high bit while more bytes follow. For
// example, 300 gives 0xAC 0x02. The do-while writes a single 0x00 for zero.
void putVint(std::string& out, uint64_t value) {
  do {
    uint8_t byte = value & 0x7F;
    value >>= 7;
    if (value) byte |= 0x80;
    out += static_cast<char>(byte);
  } while (value);
}

// rar5 block: CRC32, header size, then the header body (type onwards).
std::string rar5Block(const std::string& body) {
  // The stored CRC covers the size field and the body, but not itself.
  std::string sized;
  putVint(sized, body.size());
  sized += body;
  std::string block;
  putLe(block, crc32(sized), 4);
  return block + sized;
}

std::string rar5MainHeader(bool volume, uint64_t volumeNumber) {
  std::string body;
  putVint(body, 1);  // main archive header
  putVint(body, 0);  // header flags
  // Flag 0x0001 marks a volume. Flag 0x0002 and the volume number appear only on volumes after the
  // first.
  uint64_t flags = volume ? 0x0001 : 0;
  if (volume && volumeNumber > 0) flags |= 0x0002;
  putVint(body, flags);
  if (flags & 0x0002) putVint(body, volumeNumber);
  return rar5Block(body);
}

std::string rar5EndHeader(bool moreVolumes) {
  std::string body;
  putVint(body, 5);
  putVint(body, 0);
  putVint(body, moreVolumes ? 1 : 0);
  return rar5Block(body);
}

// A file header and its data; `splitBefore`/`splitAfter` mark a part of a
// file that spans volumes, whose CRC covers the part except in the last part.
std::string rar5File(const RarEntry& entry, const std::string& data, bool splitBefore, bool splitAfter) {
  // Builds an extra area with one redirection record (type 5, redirect type, zero flags, target
  // length, target). The record is prefixed by its own size.
  std::string extra;
  if (entry.redirectType != 0) {
    std::string record;
    putVint(record, 5);  // redirection
    putVint(record, static_cast<uint64_t>(entry.redirectType));
    putVint(record, 0);
    putVint(record, entry.redirectTarget.size());
    record += entry.redirectTarget;
    putVint(extra, record.size());
    extra += record;
  }
  std::string body;
  putVint(body, 2);  // file header
  uint64_t headerFlags = 0x0002;
  // Header flag 0x0001 is set only when an extra area exists, and then the area's size is written
  // before the data size.
  if (!extra.empty()) headerFlags |= 0x0001;
  if (splitBefore) headerFlags |= 0x0008;
  if (splitAfter) headerFlags |= 0x0010;
  putVint(body, headerFlags);
  if (!extra.empty()) putVint(body, extra.size());
  putVint(body, data.size());
  uint64_t fileFlags = 0x0002 | 0x0004;
  if (entry.directory) fileFlags |= 0x0001;
  if (entry.sizeUnknown) fileFlags |= 0x0008;
  putVint(body, fileFlags);
  // declaredSize overrides the written size. Otherwise the size is the entry's full data size, or
  // 0 when the size is marked unknown.
  putVint(body, entry.declaredSize.value_or(entry.sizeUnknown ? 0 : entry.data.size()));
  putVint(body, entry.unixMode ? *entry.unixMode : entry.windowsAttributes);
  putLe(body, entry.mtime, 4);
  putLe(body, crc32(splitAfter ? data : entry.data), 4);
  putVint(body, entry.compressed ? (3u << 7) : 0);  // method in bits 7 to 9; 0 stores
  putVint(body, entry.unixMode ? 1 : 0);
  putVint(body, entry.name.size());
  body += entry.name;
  body += extra;
  return rar5Block(body) + data;
}

const std::string kRar5Signature("Rar!\x1A\x07\x01\x00", 8);
const std::string kRar4Signature("Rar!\x1A\x07\x00", 7);

uint32_t dosTime(uint32_t unixSeconds) {
  const time_t seconds = unixSeconds;
  tm parts{};
  gmtime_r(&seconds, &parts);
  return static_cast<uint32_t>((parts.tm_year - 80) << 25 | (parts.tm_mon + 1) << 21 | parts.tm_mday << 16 |
                               parts.tm_hour << 11 | parts.tm_min << 5 | parts.tm_sec / 2);
}

// rar 1.5 to 4 block: low half of the CRC32 of everything after the CRC.
std::string rar4Block(uint8_t type, uint16_t flags, const std::string& fields) {
  // The size field counts the whole block: 2 CRC bytes, 1 type byte, 2 flag bytes and 2 size bytes
  // make 7, plus the fields.
  std::string rest;
  rest += static_cast<char>(type);
  putLe(rest, flags, 2);
  putLe(rest, 7 + fields.size(), 2);
  rest += fields;
  std::string block;
  // Only the low 16 bits of the CRC are stored.
  putLe(block, crc32(rest) & 0xFFFF, 2);
  return block + rest;
}

}  // namespace

// Standard reflected CRC-32: the register starts at 0xFFFFFFFF and the result is inverted at the
// end.
uint32_t crc32(const std::string& bytes) {
  uint32_t c = 0xFFFFFFFFu;
  for (char byte : bytes) c = crcTable()[(c ^ static_cast<uint8_t>(byte)) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::string buildRar5(const std::vector<RarEntry>& entries) {
  std::string out = kRar5Signature + rar5MainHeader(false, 0);
  for (const RarEntry& entry : entries) out += rar5File(entry, entry.data, false, false);
  return out + rar5EndHeader(false);
}

// Each value in volumeSplits is the data length of one non-last volume, and the last volume takes
// the rest, so n splits give n+1 volumes. For example, 10 bytes with {4, 3} give parts of 4, 3 and
// 3 bytes. The splits must sum to at most the data size.
std::vector<std::string> buildRar5Volumes(const RarEntry& entry, const std::vector<size_t>& volumeSplits) {
  std::vector<std::string> volumes;
  size_t offset = 0;
  for (size_t volume = 0; volume <= volumeSplits.size(); ++volume) {
    const bool last = volume == volumeSplits.size();
    const size_t length = last ? entry.data.size() - offset : volumeSplits[volume];
    std::string out = kRar5Signature + rar5MainHeader(true, volume);
    // Every volume after the first marks its part as continued, and every volume but the last
    // marks it as continuing.
    out += rar5File(entry, entry.data.substr(offset, length), volume > 0, !last);
    out += rar5EndHeader(!last);
    volumes.push_back(out);
    offset += length;
  }
  return volumes;
}

std::string buildRar4(const std::vector<RarEntry>& entries) {
  std::string out = kRar4Signature;
  std::string archiveFields;
  putLe(archiveFields, 0, 2);
  putLe(archiveFields, 0, 4);
  out += rar4Block(0x73, 0, archiveFields);
  for (const RarEntry& entry : entries) {
    std::string fields;
    // The packed and unpacked sizes are both the raw data length.
    putLe(fields, entry.data.size(), 4);
    putLe(fields, entry.data.size(), 4);
    fields += static_cast<char>(entry.unixMode ? 3 : 2);  // host: Unix or Windows
    putLe(fields, crc32(entry.data), 4);
    putLe(fields, dosTime(entry.mtime), 4);
    fields += static_cast<char>(29);                          // version needed
    fields += static_cast<char>(entry.compressed ? 0x33 : 0x30);  // 0x30 stores
    putLe(fields, entry.name.size(), 2);
    // Uses the Unix mode when one is given. Otherwise it uses the Windows attributes, with 0x10
    // added for directories.
    putLe(fields, entry.unixMode ? *entry.unixMode : entry.windowsAttributes | (entry.directory ? 0x10 : 0), 4);
    fields += entry.name;
    uint16_t flags = 0x8000;
    if (entry.directory) flags |= 0xE0;
    out += rar4Block(0x74, flags, fields) + entry.data;
  }
  // An end block with flag 0x4000 and no fields.
  return out + rar4Block(0x7B, 0x4000, "");
}

}  // namespace foreign_test

#pragma once
// Small stored (uncompressed) rar and rar5 archives built byte by byte, since
// no rar creator is at hand.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace foreign_test {

uint32_t crc32(const std::string& bytes);

struct RarEntry {
  std::string name;                  // as stored, "/"-separated
  std::string data;
  bool directory = false;
  std::optional<uint32_t> unixMode;  // stored with the Unix host; else Windows attributes
  uint32_t windowsAttributes = 0x20;
  uint32_t mtime = 1700000000;       // Unix seconds
  // rar5 only:
  int redirectType = 0;              // 1 Unix symlink, 4 hard link, 5 file copy
  std::string redirectTarget;
  bool sizeUnknown = false;          // no declared size
  std::optional<uint64_t> declaredSize;  // overrides the data's length
  bool compressed = false;           // claims a compression method the data does not follow
};

// One archive, or one volume per entry of `volumeSplits` (byte counts of the
// only file's data in each volume but the last).
std::string buildRar5(const std::vector<RarEntry>& entries);
std::vector<std::string> buildRar5Volumes(const RarEntry& entry, const std::vector<size_t>& volumeSplits);
std::string buildRar4(const std::vector<RarEntry>& entries);

}  // namespace foreign_test

#include "pipeline/source_entry.h"

#include <algorithm>

namespace vex {
namespace {

WideNanos wideNanos(int64_t seconds, uint32_t nanoseconds) {
  return static_cast<WideNanos>(seconds) * 1000000000 + nanoseconds;
}

}  // namespace

SourceStat sourceStatFromFileStat(const FileStat& stat) {
  SourceStat out;
  out.mtimeNs = wideNanos(stat.mtimeSec, stat.mtimeNsec);
  out.ctimeNs = wideNanos(stat.ctimeSec, stat.ctimeNsec);
  out.inode = stat.inode;
  out.device = stat.device;
  out.size = stat.size;
  out.mode = stat.mode & 0777;
  out.modePresent = true;
  out.specialBits = stat.mode & 07000;
  out.kind = stat.kind;
  return out;
}

bool memberPathLess(std::string_view a, std::string_view b) {
  // std::char_traits<char> compares as unsigned char, and a prefix is less.
  return a < b;
}

void sortSourceEntries(SourceEntryList& entries) {
  std::sort(entries.begin(), entries.end(),
            [](const SourceEntry& a, const SourceEntry& b) { return memberPathLess(a.memberPath, b.memberPath); });
}

}  // namespace vex

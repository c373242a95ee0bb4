#pragma once
// What the benchmark programs share: a clock reading and the binary manifest
// of a large chunked archive.
#include <chrono>
#include <string>

#include "core/varint.h"

namespace vex::bench {

using Clock = std::chrono::steady_clock;

inline double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// `entries` files of 1000 bytes in directories of a thousand, one chunk each.
inline std::string millionEntryManifest(size_t entries) {
  std::string m = "VM";
  (void)appendVarint(m, 0x50);
  (void)appendVarint(m, 0);
  (void)appendVarint(m, 65536);
  (void)appendVarint(m, entries * 1000);
  (void)appendVarint(m, entries);
  uint64_t mtime = 1700000000000000000ULL;
  for (size_t i = 0; i < entries; ++i) {
    m += '\x01';
    (void)appendLengthPrefixed(m, "project/src/module" + std::to_string(i / 1000) + "/file" + std::to_string(i) + ".c");
    (void)appendVarint(m, 0644);
    (void)appendVarint(m, 2);  // sign-folded delta of +1 ns
    (void)appendVarint(m, 2);
    ++mtime;
    (void)appendVarint(m, 1000);
    (void)appendVarint(m, 1);
    (void)appendVarint(m, i);
  }
  (void)appendVarint(m, entries);
  for (size_t i = 0; i < entries; ++i) {
    m += '\x01';
    (void)appendVarint(m, 1000);
    (void)appendVarint(m, 400);
    (void)appendVarint(m, 8 + 400 * i);
    std::string digest(32, '\0');
    for (int b = 0; b < 8; ++b) digest[b] = static_cast<char>(i >> (8 * b));
    m += digest;
  }
  return m;
}

}  // namespace vex::bench

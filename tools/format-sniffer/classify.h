#pragma once
#include <stddef.h>
#include <stdint.h>

namespace format_sniffer {

// A verdict is two literals: what the file is, and what gave it away.
struct Verdict {
  const char* kind;
  const char* basis;
};

// The largest head a verdict looks at; a shorter head fails the tests that
// need more bytes than it holds.
inline constexpr size_t kHeadSize = 1024;

// Judges a regular file by its first `headLength` bytes and, when no leading
// signature matches, by a zip end record at its very end.
Verdict classify(int fd, int64_t size, const unsigned char* head, size_t headLength);

// True when the file ends with a zip end-of-central-directory record and its
// whole comment. A failed read only means that no record was found.
bool findZipFooter(int fd, int64_t size);

}  // namespace format_sniffer

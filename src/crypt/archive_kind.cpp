/*
 * Reports a file as Encrypted only when its first bytes equal the envelope magic. A file that
 * cannot be opened or read, or is shorter than the magic, counts as Ordinary.
 */
#include "crypt/archive_kind.h"

#include <cstring>

#include "crypt/envelope_format.h"

namespace vex {

ArchiveKind probeArchiveKind(const SystemIo& io, std::string_view path) {
  // A FIFO without a writer must not stall the probe.
  OpenOptions options;
  options.nonBlocking = true;
  auto fd = io.open(path, options);
  if (!fd) return ArchiveKind::Ordinary;
  uint8_t head[envelope::kMagic.size()];
  auto count = io.readAt(*fd, head, sizeof(head), 0);
  io.close(*fd);
  if (!count || *count < sizeof(head)) return ArchiveKind::Ordinary;
  return std::memcmp(head, envelope::kMagic.data(), sizeof(head)) == 0 ? ArchiveKind::Encrypted : ArchiveKind::Ordinary;
}

}  // namespace vex

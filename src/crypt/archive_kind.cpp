#include "crypt/archive_kind.h"

#include <cstring>

namespace vex {

ArchiveKind probeArchiveKind(const SystemIo& io, std::string_view path) {
  static constexpr char kEnvelopeMagic[8] = {'V', 'E', 'X', 'E', 0x0D, 0x0A, 0x1A, 0x0A};
  // A FIFO without a writer must not stall the probe.
  OpenOptions options;
  options.nonBlocking = true;
  auto fd = io.open(path, options);
  if (!fd) return ArchiveKind::Ordinary;
  char head[8];
  auto count = io.readAt(*fd, head, sizeof(head), 0);
  io.close(*fd);
  if (!count || *count < sizeof(head)) return ArchiveKind::Ordinary;
  return std::memcmp(head, kEnvelopeMagic, sizeof(head)) == 0 ? ArchiveKind::Encrypted : ArchiveKind::Ordinary;
}

}  // namespace vex

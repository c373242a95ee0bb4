#pragma once
#include <string_view>

#include "core/system_io.h"

namespace vex {

enum class ArchiveKind { Ordinary, Encrypted };

// Encrypted exactly when the first 8 bytes are the envelope magic; a path
// that cannot be opened or read, or is shorter, counts as ordinary.
ArchiveKind probeArchiveKind(const SystemIo& io, std::string_view path);

}  // namespace vex

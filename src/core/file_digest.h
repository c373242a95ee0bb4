#pragma once
#include <cstdint>

#include "core/result.h"
#include "core/sha256.h"
#include "core/system_io.h"

namespace vex {

// The SHA-256 of the first `length` bytes of the open file `fd`, read at
// their positions in steps of 64 KiB; the file must be exactly `length`
// bytes long. PayloadSpoolChanged when it ends early or has another length
// afterwards; Cancelled; read errors unchanged.
Status hashFileSha256(const SystemIo& io, int fd, uint64_t length, uint8_t (&digest)[kSha256Bytes]);

}  // namespace vex

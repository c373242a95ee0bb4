#pragma once
#include <cstdint>
#include <string_view>

#include "core/budget_allocator.h"
#include "core/json_value.h"
#include "core/result.h"
#include "core/system_io.h"

namespace vex {

// The most a solid payload decoded whole in memory may hold.
inline constexpr uint64_t kInMemorySolidCap = 536870912;

// Decodes the solid payload of the manifest `root` whole into memory, for
// the frame modes no streaming decoder takes ("SOLID_BR_FRAME", and
// "SOLID_MCM_FRAME" through runExternalDecoder; the streamed ones decode
// here too): the stored bytes are read from the archive (opened
// by path, closed again) and decoded by the "solid" descriptor's "mode" into
// a buffer of "raw_size" reserved before the decoder starts (or of the size
// the descriptor's counts suggest), so the stream is never moved or copied
// while it grows; then its length must be "raw_size" when present
// (SolidStreamSizeMismatch) and its digest pass checkSolidStreamDigest.
// A structured payload ("STRUCT_JSONL", "STRUCT_CSV", "TEXT_SOURCE") holds a
// container under its "payload_codec" ("zstd" or "xz", and "br" but for
// JSON lines; else UnsupportedSolidPayloadCodec), decoded within 512 MiB and
// rebuilt into the "VSOL2" stream it stands for, which the checks above then
// hold to the descriptor (the container's own errors;
// SolidStreamSizeMismatch as soon as the rebuild passes "raw_size").
// MissingSolidDescriptor, ExpectedObject, ExpectedString, DecodedPayloadTooLarge
// ("raw_size" above 512 MiB, before anything is read), UnsupportedSolidMode
// (a mode this build does not read), the errors of
// readStoredPayload, of the codec decoders and of the external decoder
// (StreamTooLong past "raw_size" or 512 MiB, CodecFailed,
// MemoryBudgetExceeded, Cancelled, the spawn's errors for a missing helper).
// Nothing stays allocated on failure.
Result<BudgetBuffer> decodeSolidPayload(BudgetAllocator* budget, const SystemIo& io, std::string_view archivePath,
                                        const JsonValue& root, uint64_t payloadEnd);

}  // namespace vex

#pragma once
// The solid payloads whose structured container is rebuilt into its "VSOL2"
// stream before it is read: delimited text ("STRUCT_CSV": "VCV1", "VCV2",
// "VCV3") and source text ("TEXT_SOURCE": "VTX1"). A columnar container can
// only be read whole, so the container is decoded in memory; the stream it
// stands for goes to a spool file, where the entry-stream roads of list,
// test and unpack read it as they read a streamed solid frame.
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/budget_allocator.h"
#include "core/json_value.h"
#include "core/result.h"
#include "core/system_io.h"
#include "decode/streamed_payload.h"

namespace vex {

// The most a structured container, and the stream rebuilt from it, may hold.
inline constexpr uint64_t kRebuiltStructuredCap = 536870912;

// Whether payloads of `mode` are rebuilt here.
bool isRebuiltStructuredMode(std::string_view mode);

// The "VSOL2" stream of a rebuilt structured payload in a spool file named
// for `purpose`, digested as it is written: the stored bytes are decoded by
// "payload_codec" ("zstd", "xz" or "br"; at most 512 MiB), the container by
// the mode, into at most "raw_size" bytes (512 MiB without it), which the
// stream must then have. nullopt (no error, no spool file) for another mode.
// ExpectedString ("mode", "payload_codec"), UnsupportedSolidPayloadCodec,
// DecodedPayloadTooLarge ("raw_size" above 512 MiB, before anything is read),
// SolidStreamSizeMismatch, SpoolBudgetExceeded, the errors of
// readStoredPayload, of the codec and of the container decoders. Nothing is
// left behind on failure.
Result<std::optional<SpooledStream>> spoolRebuiltStructuredPayload(BudgetAllocator* budget, const SystemIo& io,
                                                                   std::string_view archivePath,
                                                                   const JsonValue& solid, uint64_t payloadEnd,
                                                                   std::string_view purpose);

}  // namespace vex

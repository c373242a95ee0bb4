#pragma once
// The solid modes whose payload is a structured container that is decoded
// into a spool file and walked there entry by entry (list, test, unpack),
// one row per mode. A mode or codec without a row is read on the in-memory
// road instead.
#include <span>
#include <string_view>

#include "core/budget_allocator.h"
#include "core/result.h"
#include "core/system_io.h"
#include "container/manifest_tree.h"
#include "decode/streamed_payload.h"
#include "decode/structured_container.h"

namespace vex {

struct StructuredMode {
  std::string_view mode;                     // the solid descriptor's "mode"
  std::span<const std::string_view> codecs;  // the "payload_codec" words streamed
  const StructuredFormat* format;
  // Decodes the payload into a spool file named for `purpose`.
  Result<SpooledStream> (*stream)(BudgetAllocator* budget, const SystemIo& io, std::string_view archivePath,
                                  const JsonValue& solid, uint64_t payloadEnd, std::string_view purpose);
  // The spool purposes of the list, test and unpack walks.
  std::string_view listPurpose;
  std::string_view testPurpose;
  std::string_view unpackPurpose;
};

// Whether `mode` names a structured representation, whose descriptor then
// needs a "payload_codec".
bool isStructuredMode(std::string_view mode);

// The row for `mode` under `codec`, or nullptr when that payload is not
// walked from a spool file.
const StructuredMode* spooledStructuredMode(std::string_view mode, std::string_view codec);

}  // namespace vex

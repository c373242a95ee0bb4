#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/budget_allocator.h"
#include "core/json_value.h"
#include "core/result.h"
#include "core/system_io.h"
#include "decode/solid_cursor.h"
#include "decode/streamed_payload.h"

namespace vex {

// A solid payload decoded and held to its descriptor's length and digest,
// ready to be walked through its cursor: in a spool file when a streaming
// decoder takes its mode ("SOLID_ZSTD_FRAME", "SOLID_XZ_FRAME"), else whole
// in memory. Holds the spool file or the buffer until dropped.
class DecodedSolidStream {
 public:
  SolidCursor& cursor() { return cursor_; }
  // Back at the first byte, for another pass.
  void restart() { cursor_.rewind(0); }
  bool inSpool() const { return spooled_.has_value(); }

 private:
  friend Result<DecodedSolidStream> decodeSolidStream(BudgetAllocator* budget, const SystemIo& io,
                                                      std::string_view archivePath, const JsonValue& root,
                                                      uint64_t payloadEnd);
  std::optional<SpooledStream> spooled_;
  BudgetBuffer bytes_;
  SolidCursor cursor_;
};

// Decodes the payload of the solid manifest `root` (its "solid" descriptor
// found and an object): streamSolidFramePayload where it takes the mode, its
// digest and length then checked (checkSpooledStreamIdentity), else
// decodeSolidPayload. Their errors.
Result<DecodedSolidStream> decodeSolidStream(BudgetAllocator* budget, const SystemIo& io, std::string_view archivePath,
                                             const JsonValue& root, uint64_t payloadEnd);

}  // namespace vex

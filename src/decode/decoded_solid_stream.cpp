/*
 * Builds a DecodedSolidStream. The streaming decoder is tried first, and whole-payload decoding
 * into memory runs only when the streaming decoder does not take the mode. In both cases the
 * cursor ends up set over the decoded bytes.
 */
#include "decode/decoded_solid_stream.h"

#include "decode/solid_payload.h"
#include "decode/solid_stream_verify.h"

namespace vex {

Result<DecodedSolidStream> decodeSolidStream(BudgetAllocator* budget, const SystemIo& io, std::string_view archivePath,
                                             const JsonValue& root, uint64_t payloadEnd) {
  const JsonValue& solid = *root.find("solid");
  DecodedSolidStream stream;
  // An empty optional here means the streaming decoder did not take the mode, which sends control
  // to the in-memory branch below.
  stream.spooled_ = VEX_TRY(streamSolidFramePayload(budget, io, archivePath, solid, payloadEnd));
  if (stream.spooled_) {
    const SpooledStream& spooled = *stream.spooled_;
    // The cursor spans the spool from offset 0 to the decoded length, and it must exist before the
    // identity check, which is handed it.
    stream.cursor_ = VEX_TRY(SolidCursor::open(budget, io, spooled.spool.fd(), 0, spooled.decodedLength));
    VEX_TRY(checkSpooledStreamIdentity(solid, spooled, stream.cursor_));
    return stream;
  }
  stream.bytes_ = VEX_TRY(decodeSolidPayload(budget, io, archivePath, root, payloadEnd));
  // In memory, the cursor is a view over the stream's own bytes_ buffer.
  stream.cursor_ = SolidCursor::overBytes(stream.bytes_.view());
  return stream;
}

}  // namespace vex

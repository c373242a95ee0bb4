/*
 * Verifies the payload of a solid archive and returns the verifier's result. A structured mode
 * whose codec has a spooled row is decoded into a spool for its test purpose and checked by the
 * structured verifier. Every other mode, including a structured one without such a row, is decoded
 * as a solid stream whose layout is checked against the manifest. Progress switches to the verify
 * phase only after decoding succeeds, with the manifest's declared member count as its total.
 */
#include "read/solid_verification.h"

#include "container/manifest_tree.h"
#include "core/progress_hooks.h"
#include "decode/decoded_solid_stream.h"
#include "decode/solid_stream_verify.h"
#include "decode/structured_modes.h"

namespace vex {

Result<uint64_t> verifySolidPayload(BudgetAllocator& budget, const SystemIo& io, std::string_view archivePath,
                                    const JsonValue& root, uint64_t payloadEnd, uint64_t entryLimit) {
  const JsonValue* solid = root.find("solid");
  if (solid == nullptr) return ErrorCode::MissingSolidDescriptor;
  if (!solid->isObject()) return ErrorCode::ExpectedObject;
  const std::string_view mode = VEX_TRY(getManifestString(*solid, "mode"));
  if (isStructuredMode(mode)) {
    // A structured mode requires "payload_codec": the error from getManifestString is returned
    // here, before any fallback to stream decoding.
    const std::string_view codec = VEX_TRY(getManifestString(*solid, "payload_codec"));
    if (const StructuredMode* row = spooledStructuredMode(mode, codec)) {
      const SpooledStream stream =
          VEX_TRY(row->stream(&budget, io, archivePath, *solid, payloadEnd, row->testPurpose));
      setProgressPhase(ProgressPhase::Verify);
      setProgressTotals(0, false, countManifestMembers(root), true);
      return verifyStructuredStream(&budget, io, *solid, stream, *row->format, entryLimit);
    }
  }
  DecodedSolidStream stream = VEX_TRY(decodeSolidStream(&budget, io, archivePath, root, payloadEnd));
  setProgressPhase(ProgressPhase::Verify);
  setProgressTotals(0, false, countManifestMembers(root), true);
  return verifySolidStreamLayout(&budget, stream.cursor(), root, *solid, entryLimit);
}

}  // namespace vex

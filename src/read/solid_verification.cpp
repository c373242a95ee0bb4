#include "read/solid_verification.h"

#include "container/manifest_tree.h"
#include "core/progress_hooks.h"
#include "decode/decoded_solid_stream.h"
#include "decode/solid_stream_verify.h"

namespace vex {

Result<uint64_t> verifySolidPayload(BudgetAllocator& budget, const SystemIo& io, std::string_view archivePath,
                                    const JsonValue& root, uint64_t payloadEnd) {
  const JsonValue* solid = root.find("solid");
  if (solid == nullptr) return ErrorCode::MissingSolidDescriptor;
  if (!solid->isObject()) return ErrorCode::ExpectedObject;
  VEX_TRY(getManifestString(*solid, "mode"));
  DecodedSolidStream stream = VEX_TRY(decodeSolidStream(&budget, io, archivePath, root, payloadEnd));
  setProgressPhase(ProgressPhase::Verify);
  setProgressTotals(0, false, countManifestMembers(root), true);
  return verifySolidStreamLayout(&budget, stream.cursor(), root, *solid);
}

}  // namespace vex

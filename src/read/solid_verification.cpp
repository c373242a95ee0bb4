#include "read/solid_verification.h"

#include "container/manifest_tree.h"
#include "core/progress_hooks.h"
#include "decode/solid_stream_verify.h"
#include "decode/streamed_payload.h"

namespace vex {

Result<uint64_t> verifySolidPayload(BudgetAllocator& budget, const SystemIo& io, std::string_view archivePath,
                                    const JsonValue& root, uint64_t payloadEnd) {
  const JsonValue* solid = root.find("solid");
  if (solid == nullptr) return ErrorCode::MissingSolidDescriptor;
  if (!solid->isObject()) return ErrorCode::ExpectedObject;
  VEX_TRY(getManifestString(*solid, "mode"));
  std::optional<SpooledStream> stream = VEX_TRY(streamSolidFramePayload(&budget, io, archivePath, *solid, payloadEnd));
  if (!stream) return ErrorCode::UnsupportedSolidMode;
  setProgressPhase(ProgressPhase::Verify);
  setProgressTotals(0, false, countManifestMembers(root), true);
  return verifySolidStream(&budget, io, root, *solid, *stream);
}

}  // namespace vex

#include "read/solid_verification.h"

#include "container/manifest_tree.h"

namespace vex {

Result<uint64_t> verifySolidPayload(BudgetAllocator&, const SystemIo&, std::string_view, const JsonValue& root,
                                    uint64_t) {
  const JsonValue* solid = root.find("solid");
  if (solid == nullptr) return ErrorCode::MissingSolidDescriptor;
  if (!solid->isObject()) return ErrorCode::ExpectedObject;
  VEX_TRY(getManifestString(*solid, "mode"));
  return ErrorCode::UnsupportedSolidMode;
}

}  // namespace vex

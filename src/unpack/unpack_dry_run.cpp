#include "unpack/unpack_dry_run.h"

namespace vex {

Result<UnpackPlan> planUnpack(const SystemIo&, std::string_view, std::string_view, bool, const ReadOptions&) {
  return ErrorCode::OperationUnsupported;
}

}  // namespace vex

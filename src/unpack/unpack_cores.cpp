/*
 * Gives each of the six unpack entry points a body that ignores its arguments and returns
 * OperationUnsupported, writing nothing to the file system or to the output writer.
 */
#include "unpack/unpack_cores.h"

namespace vex {

Result<UnpackPlan> planUnpack(const SystemIo&, std::string_view, std::string_view, bool, const ReadOptions&) {
  return ErrorCode::OperationUnsupported;
}
Status writeUnpackPlanJson(const UnpackPlan&, ByteWriter&) { return ErrorCode::OperationUnsupported; }
Status writeUnpackPlanText(const UnpackPlan&, ByteWriter&) { return ErrorCode::OperationUnsupported; }

Result<UnpackReport> unpackArchive(const SystemIo&, std::string_view, std::string_view, bool, const ReadOptions&) {
  return ErrorCode::OperationUnsupported;
}
Status writeUnpackReportJson(const UnpackReport&, ByteWriter&) { return ErrorCode::OperationUnsupported; }
Status writeUnpackReportText(const UnpackReport&, ByteWriter&) { return ErrorCode::OperationUnsupported; }

}  // namespace vex

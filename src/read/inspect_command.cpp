#include "read/inspect_command.h"

namespace vex {

Result<InspectionReport> inspectArchive(const SystemIo&, std::string_view, uint64_t) {
  return ErrorCode::OperationUnsupported;
}
Status writeInspectReportJson(const InspectionReport&, ByteWriter&) { return ErrorCode::OperationUnsupported; }
Status writeInspectReportText(const InspectionReport&, ByteWriter&) { return ErrorCode::OperationUnsupported; }

}  // namespace vex

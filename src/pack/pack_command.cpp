#include "pack/pack_command.h"

namespace vex {

Result<PackResult> packCommand(const SystemIo&, std::string_view, std::string_view, const PackOptions&) {
  return ErrorCode::OperationUnsupported;
}

Status writePackReportJson(const PackResult&, ByteWriter&) { return ErrorCode::OperationUnsupported; }
Status writePackReportText(const PackResult&, ByteWriter&) { return ErrorCode::OperationUnsupported; }

}  // namespace vex

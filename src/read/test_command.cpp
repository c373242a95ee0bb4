#include "read/test_command.h"

namespace vex {

Result<TestReport> testArchive(const SystemIo&, std::string_view, const ReadOptions&) {
  return ErrorCode::OperationUnsupported;
}
Status writeTestReportJson(const TestReport&, ByteWriter&) { return ErrorCode::OperationUnsupported; }
Status writeTestReportText(const TestReport&, ByteWriter&) { return ErrorCode::OperationUnsupported; }

}  // namespace vex

/*
 * Every list, inspect and test entry point and report writer here returns OperationUnsupported
 * without reading its arguments, so none of them produces a report.
 */
#include "read/reading_cores.h"

namespace vex {

// The parameters are unnamed because none is read; a caller gets OperationUnsupported instead of a
// MemberListing.
Result<MemberListing> listArchive(const SystemIo&, std::string_view, const ReadOptions&) {
  return ErrorCode::OperationUnsupported;
}
Status writeListReportJson(const MemberListing&, ByteWriter&) { return ErrorCode::OperationUnsupported; }
Status writeListReportText(const MemberListing&, ByteWriter&) { return ErrorCode::OperationUnsupported; }

// The entry limit is ignored here as well, and no InspectionReport is ever built.
Result<InspectionReport> inspectArchive(const SystemIo&, std::string_view, uint64_t) {
  return ErrorCode::OperationUnsupported;
}
Status writeInspectReportJson(const InspectionReport&, ByteWriter&) { return ErrorCode::OperationUnsupported; }
Status writeInspectReportText(const InspectionReport&, ByteWriter&) { return ErrorCode::OperationUnsupported; }

Result<TestReport> testArchive(const SystemIo&, std::string_view, const ReadOptions&) {
  return ErrorCode::OperationUnsupported;
}
Status writeTestReportJson(const TestReport&, ByteWriter&) { return ErrorCode::OperationUnsupported; }
Status writeTestReportText(const TestReport&, ByteWriter&) { return ErrorCode::OperationUnsupported; }

}  // namespace vex

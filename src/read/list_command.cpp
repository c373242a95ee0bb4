#include "read/list_command.h"

namespace vex {

Result<MemberListing> listArchive(const SystemIo&, std::string_view, const ReadOptions&) {
  return ErrorCode::OperationUnsupported;
}
Status writeListReportJson(const MemberListing&, ByteWriter&) { return ErrorCode::OperationUnsupported; }
Status writeListReportText(const MemberListing&, ByteWriter&) { return ErrorCode::OperationUnsupported; }

}  // namespace vex

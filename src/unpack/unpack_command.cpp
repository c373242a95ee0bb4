#include "unpack/unpack_command.h"

namespace vex {

Result<UnpackReport> unpackArchive(const SystemIo&, std::string_view, std::string_view, bool, const ReadOptions&) {
  return ErrorCode::OperationUnsupported;
}

}  // namespace vex

#include "crypt/encrypted_roads.h"

namespace vex {

// This build reads no encrypted archives yet: every road refuses cleanly.
Status listEncryptedArchive(const SystemIo&, ByteWriter&, const EncryptedReadOptions&) {
  return ErrorCode::OperationUnsupported;
}
Status testEncryptedArchive(const SystemIo&, ByteWriter&, const EncryptedReadOptions&) {
  return ErrorCode::OperationUnsupported;
}
Status inspectLockedArchive(const SystemIo&, ByteWriter&, std::string_view, bool) {
  return ErrorCode::OperationUnsupported;
}
Status inspectUnlockedArchive(const SystemIo&, ByteWriter&, const EncryptedReadOptions&) {
  return ErrorCode::OperationUnsupported;
}
Status unpackEncryptedArchive(const SystemIo&, ByteWriter&, const EncryptedReadOptions&) {
  return ErrorCode::OperationUnsupported;
}

}  // namespace vex

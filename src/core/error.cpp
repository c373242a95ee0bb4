/*
 * Maps error codes to their names and back, and errno values to codes. The name table is built
 * from the same list as the enum, with an empty name first for None, so a code's numeric value
 * indexes its own name directly.
 */
#include "core/error.h"

#include <cerrno>

namespace vex {
namespace {

constexpr std::string_view kNames[] = {
    "",
#define VEX_ERROR(name) #name,
#include "core/error_names.inc"
#undef VEX_ERROR
};

// Fails the build if the table and the enum ever differ in length, which would shift every name
// against its code.
static_assert(sizeof(kNames) / sizeof(kNames[0]) == static_cast<size_t>(ErrorCode::Count_));

}  // namespace

std::string_view errorName(ErrorCode code) {
  auto index = static_cast<size_t>(code);
  // Any value at or past Count_ is named "Unexpected" instead of reading beyond the table.
  if (index >= static_cast<size_t>(ErrorCode::Count_)) return "Unexpected";
  return kNames[index];
}

ErrorCode errorFromName(std::string_view name) {
  // Starts at 1 so None's empty entry never matches; an unknown or empty name falls through to
  // None.
  for (size_t i = 1; i < static_cast<size_t>(ErrorCode::Count_); ++i) {
    if (kNames[i] == name) return static_cast<ErrorCode>(i);
  }
  return ErrorCode::None;
}

ErrorCode errorFromErrno(int err) {
  switch (err) {
    case EPERM: return ErrorCode::PermissionDenied;
    case EACCES: return ErrorCode::AccessDenied;
    case ENOENT: return ErrorCode::FileNotFound;
    case EEXIST: return ErrorCode::PathAlreadyExists;
    case ENOTDIR: return ErrorCode::NotDir;
    case EISDIR: return ErrorCode::IsDir;
    case ELOOP: return ErrorCode::SymLinkLoop;
    case EMFILE: return ErrorCode::ProcessFdQuotaExceeded;
    case ENFILE: return ErrorCode::SystemFdQuotaExceeded;
    case ENAMETOOLONG: return ErrorCode::NameTooLong;
    case ENOSPC: return ErrorCode::NoSpaceLeft;
    case EDQUOT: return ErrorCode::DiskQuota;
    case EROFS: return ErrorCode::ReadOnlyFileSystem;
    case EIO: return ErrorCode::InputOutput;
    case EBUSY: return ErrorCode::DeviceBusy;
    case ETXTBSY: return ErrorCode::FileBusy;
    case ENOMEM: return ErrorCode::SystemResources;
    case EFBIG: return ErrorCode::FileTooBig;
    case EPIPE: return ErrorCode::BrokenPipe;
    case EXDEV: return ErrorCode::CrossDevice;
    case ENOTEMPTY: return ErrorCode::DirNotEmpty;
    case EAGAIN: return ErrorCode::WouldBlock;
    case ENODEV: return ErrorCode::NoDevice;
    // ENXIO and ENODEV both become NoDevice, and EOVERFLOW below shares FileTooBig with EFBIG, so
    // this mapping cannot be reversed.
    case ENXIO: return ErrorCode::NoDevice;
    case ESPIPE: return ErrorCode::Unseekable;
    case EBADF: return ErrorCode::NotOpenForReading;
    case ECONNRESET: return ErrorCode::ConnectionResetByPeer;
    case EOPNOTSUPP: return ErrorCode::UnsupportedOperation;
    case EMLINK: return ErrorCode::LinkQuotaExceeded;
    case EINTR: return ErrorCode::Interrupted;
    case ESRCH: return ErrorCode::ProcessNotFound;
    case ETIMEDOUT: return ErrorCode::Timeout;
    case ENOTTY: return ErrorCode::NotTerminalDevice;
    case EOVERFLOW: return ErrorCode::FileTooBig;
    default: return ErrorCode::Unexpected;
  }
}

bool isResourceShortage(ErrorCode error) {
  // NoSpaceLeft counts here though it concerns disk space; the failure detail record singles it
  // out to still name paths.
  return error == ErrorCode::OutOfMemory || error == ErrorCode::MemoryBudgetExceeded ||
         error == ErrorCode::SpoolBudgetExceeded || error == ErrorCode::SystemResources ||
         error == ErrorCode::NoSpaceLeft;
}

}  // namespace vex

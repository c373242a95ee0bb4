/*
 * Checks a member path by looking at the whole path first and then walking its slash-separated
 * components once, left to right, so the first bad component decides the error.
 */
#include "core/archive_path.h"

#include "core/failure_detail.h"

namespace vex {
namespace {

ErrorCode pathTooLong(std::string_view path) {
  recordFailureDetail(path);
  return ErrorCode::PathTooLong;
}

}  // namespace

Status checkArchivePath(std::string_view path) {
  // A NUL byte would cut the name short at every system call.
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return ErrorCode::UnsafePath;
  // The total length is checked before splitting, so an overlong path fails without any scan.
  if (path.size() > kMaxArchivePathBytes) return pathTooLong(path);
  size_t components = 0;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    size_t end = slash == std::string_view::npos ? path.size() : slash;
    std::string_view component = path.substr(start, end - start);
    // A leading slash is already rejected, while a trailing slash or "a//b" produces an empty
    // component, which gives UnsafePath here.
    if (component.empty() || component == "." || component == "..") return ErrorCode::UnsafePath;
    if (component.size() > kMaxArchivePathComponentBytes) return pathTooLong(path);
    if (++components > kMaxArchivePathComponents) return pathTooLong(path);
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

}  // namespace vex

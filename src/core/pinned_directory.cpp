#include "core/pinned_directory.h"


namespace vex {

Result<SystemFd> pinDirectory(const SystemIo& io, int dirFd, std::string_view name) {
  OpenOptions options;
  options.directory = true;
  options.noLinks = true;
  options.pathOnly = true;
  auto fd = io.openAt(dirFd, name, options);
  if (fd) return SystemFd(io, *fd);
  if (fd.error() != ErrorCode::NotDir) return fd.error();
  // Without openat2 a path-only open of a link with O_DIRECTORY reports "not
  // a directory" as well.
  auto stat = io.statAt(dirFd, name, false);
  if (stat && stat->kind == FileKind::Symlink) return ErrorCode::SymLinkLoop;
  return ErrorCode::NotDir;
}

std::vector<std::string_view> componentsOf(std::string_view path) {
  std::vector<std::string_view> components;
  // By hand: the fuzz targets' clang cannot compile libstdc++'s split view.
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view component = path.substr(0, slash);
    if (!component.empty() && component != ".") components.push_back(component);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
  }
  return components;
}

}  // namespace vex

#include "unpack/destination_probe.h"

#include <string>

namespace vex {

std::string_view destinationStateWord(DestinationState state) {
  return state == DestinationState::Absent ? "absent" : "existing-directory";
}

namespace {

bool hasParentComponent(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (path.substr(start, slash - start) == "..") return true;
    start = slash + 1;
  }
  return false;
}

}  // namespace

Result<DestinationState> probeDestination(const SystemIo& io, std::string_view destination) {
  // ".." is refused wherever it stands, also behind a missing component.
  if (destination.empty() || hasParentComponent(destination)) return ErrorCode::UnsafeDestination;
  bool absolute = destination.front() == '/';
  std::string current = absolute ? "/" : ".";
  bool looked = false;
  size_t start = 0;
  while (start <= destination.size()) {
    size_t slash = destination.find('/', start);
    if (slash == std::string_view::npos) slash = destination.size();
    std::string_view component = destination.substr(start, slash - start);
    start = slash + 1;
    if (component.empty() || component == ".") continue;
    if (current.back() != '/') current += '/';
    current += component;
    looked = true;
    auto stat = io.stat(current, false);
    if (!stat) {
      if (stat.error() == ErrorCode::FileNotFound) return DestinationState::Absent;
      return stat.error();
    }
    if (stat->kind == FileKind::Symlink) return ErrorCode::UnsafeDestination;
    if (stat->kind != FileKind::Directory) return ErrorCode::DestinationNotDirectory;
  }
  if (!looked && !absolute && destination != ".") return ErrorCode::UnsafeDestination;
  return DestinationState::ExistingDirectory;
}

}  // namespace vex

/*
 * Pins an unpack destination by walking it one directory handle at a time from "/" or the current
 * directory, stopping at the first missing component, and can later walk it again to confirm the
 * same directory is still reached. namingComponents splits the path for both the walk and
 * destinationHolderPath. pinDestination adds the destination's name to a refusal, and
 * checkStillLeadsTo compares the entry found with a held handle.
 */
#include "unpack/destination_probe.h"

#include "core/failure_detail.h"
#include "core/pinned_directory.h"

namespace vex {

std::string_view destinationStateWord(DestinationState state) {
  return state == DestinationState::Absent ? "absent" : "existing-directory";
}

namespace {

// The components that name something: empty ones and "." are skipped.
std::vector<std::string_view> namingComponents(std::string_view path) {
  std::vector<std::string_view> components;
  size_t start = 0;
  // The <= also visits the empty piece after a trailing slash; for example "a//b/" gives only "a"
  // and "b".
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view component = path.substr(start, slash - start);
    if (!component.empty() && component != ".") components.push_back(component);
    start = slash + 1;
  }
  return components;
}

bool sameEntry(const FileStat& a, const FileStat& b) { return a.device == b.device && a.inode == b.inode; }

Result<PinnedDestination> walkDestination(const SystemIo& io, std::string_view destination) {
  if (destination.empty()) return ErrorCode::UnsafeDestination;
  std::vector<std::string_view> components = namingComponents(destination);
  // ".." is refused wherever it stands, also behind a missing component.
  for (std::string_view component : components) {
    if (component == "..") return ErrorCode::UnsafeDestination;
  }
  bool absolute = destination.front() == '/';
  // For example "./." gives no components and is refused, while exactly "." pins the current
  // directory.
  if (components.empty() && !absolute && destination != ".") return ErrorCode::UnsafeDestination;

  PinnedDestination pinned;
  pinned.deepest = VEX_TRY(pinDirectory(io, AT_FDCWD, absolute ? "/" : "."));
  for (size_t i = 0; i < components.size(); ++i) {
    auto next = pinDirectory(io, pinned.deepest.get(), components[i]);
    if (!next) {
      switch (next.error()) {
        case ErrorCode::FileNotFound:
          // The components from i on are slices of the caller's destination text, so they stay
          // valid only as long as that text does.
          pinned.missing.assign(components.begin() + static_cast<std::ptrdiff_t>(i), components.end());
          return pinned;
        // SymLinkLoop is refused as unsafe rather than passed on as a read error.
        case ErrorCode::SymLinkLoop: return ErrorCode::UnsafeDestination;
        case ErrorCode::NotDir: return ErrorCode::DestinationNotDirectory;
        default: return next.error();
      }
    }
    pinned.deepest = std::move(*next);
  }
  pinned.state = DestinationState::ExistingDirectory;
  return pinned;
}

}  // namespace

Result<PinnedDestination> pinDestination(const SystemIo& io, std::string_view destination) {
  return namingPath(walkDestination(io, destination), destination);
}

Result<DestinationState> probeDestination(const SystemIo& io, std::string_view destination) {
  PinnedDestination pinned = VEX_TRY(pinDestination(io, destination));
  return pinned.state;
}

std::string destinationHolderPath(std::string_view destination) {
  std::vector<std::string_view> components = namingComponents(destination);
  if (!components.empty()) components.pop_back();
  // For example "/a/b" gives "/a", "a/b/" gives "a", and "a" or "./a" gives "."; the check on the
  // last character keeps a second slash from following "/".
  std::string holder = !destination.empty() && destination.front() == '/' ? "/" : "";
  for (std::string_view component : components) {
    if (!holder.empty() && holder.back() != '/') holder.push_back('/');
    holder.append(component);
  }
  return holder.empty() ? "." : holder;
}

Status checkStillLeadsTo(const SystemIo& io, std::string_view path, int handle) {
  // A path that no longer leads there is a change, not a refusal to name.
  auto now = walkDestination(io, path);
  if (!now || now->state != DestinationState::ExistingDirectory) return ErrorCode::DestinationChanged;
  auto held = io.fstat(handle);
  auto found = io.fstat(now->deepest.get());
  // The device and inode comparison catches a directory swapped for another one even when the
  // second walk itself succeeds.
  if (!held || !found || !sameEntry(*held, *found)) return ErrorCode::DestinationChanged;
  return {};
}

}  // namespace vex

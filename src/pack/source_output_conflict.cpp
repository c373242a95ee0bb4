#include "pack/source_output_conflict.h"

#include "core/output_staging.h"
#include "core/system_fd.h"

namespace vex {
namespace {

constexpr size_t kMaxCanonicalBytes = 4096;

// The canonical path of an open directory, through the descriptor's name.
Result<std::string> canonicalPathOfDirectory(const SystemIo& io, int fd) {
  std::string link = VEX_TRY(io.readLinkAt(AT_FDCWD, "/proc/self/fd/" + std::to_string(fd)));
  if (link.size() > kMaxCanonicalBytes) return ErrorCode::NameTooLong;
  // Anything but an absolute path ("(unreachable)" outside our root) cannot be compared.
  if (link.empty() || link[0] != '/') return ErrorCode::Unexpected;
  return link;
}

// Is `target` the directory `source` or below it? The root holds everything.
bool liesWithin(std::string_view target, std::string_view source) {
  if (target == source || source == "/") return true;
  return target.size() > source.size() && target.substr(0, source.size()) == source && target[source.size()] == '/';
}

}  // namespace

Result<std::string> canonicalExistingPath(const SystemIo& io, std::string_view path) {
  std::string_view current = path.empty() ? std::string_view(".") : path;
  for (;;) {
    auto fd = io.openDirAt(AT_FDCWD, current, false);
    if (fd) {
      SystemFd dir(io, *fd);
      return canonicalPathOfDirectory(io, dir.get());
    }
    if (fd.error() != ErrorCode::FileNotFound) return fd.error();
    std::string_view parent = directoryPartOf(current);
    if (current == "." || parent == current) return ErrorCode::FileNotFound;
    current = parent;
  }
}

namespace {

Status checkNotInside(const SystemIo& io, std::string_view canonicalDirectory, std::string_view candidate,
                      bool followFinalLink) {
  auto stat = io.stat(candidate, followFinalLink);
  if (!stat) return stat.error() == ErrorCode::FileNotFound ? Status() : Status(stat.error());
  if (stat->kind != FileKind::Directory) return {};
  std::string source = VEX_TRY(canonicalExistingPath(io, candidate));
  if (liesWithin(canonicalDirectory, source)) return ErrorCode::SourceOutputConflict;
  return {};
}

}  // namespace

Status checkNotInsideDirectory(const SystemIo& io, std::string_view canonicalDirectory, std::string_view candidate) {
  return checkNotInside(io, canonicalDirectory, candidate, false);
}

Status checkOutsideSources(const SystemIo& io, std::string_view targetPath, std::string_view sourcePath,
                           const SourceSelection& selection) {
  std::string targetDirectory = VEX_TRY(canonicalExistingPath(io, directoryPartOf(targetPath)));
  if (!selection.baseForm) return checkNotInsideDirectory(io, targetDirectory, sourcePath);
  for (std::string_view selector : selection.selectors) {
    if (selector == ".") {
      // The base may be a link to a directory; the walk goes through it, so
      // the check must too.
      VEX_TRY(checkNotInside(io, targetDirectory, selection.path, true));
      continue;
    }
    std::string candidate(selection.path);
    if (candidate.empty() || candidate.back() != '/') candidate.push_back('/');
    candidate.append(selector);
    VEX_TRY(checkNotInsideDirectory(io, targetDirectory, candidate));
  }
  return {};
}

}  // namespace vex

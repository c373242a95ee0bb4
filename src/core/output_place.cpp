#include "core/output_place.h"

#include "core/pinned_directory.h"

namespace vex {
namespace {

constexpr uint32_t kNewDirectoryMode = 0777;

// A directory below `dirFd`, reached the way the kernel resolves a path:
// a symbolic link on the way is followed. Path-only, so the directory's own
// permission bits do not matter.
Result<SystemFd> reachDirectory(const SystemIo& io, int dirFd, std::string_view name) {
  OpenOptions options;
  options.directory = true;
  options.pathOnly = true;
  return SystemFd(io, VEX_TRY(io.openAt(dirFd, name, options)));
}

// How far a directory path leads: the handle of the deepest directory
// reached, and how many components it took.
struct Walked {
  SystemFd deepest;
  size_t reached = 0;
};

Result<Walked> walk(const SystemIo& io, std::string_view path, const std::vector<std::string_view>& components) {
  Walked walked;
  walked.deepest = VEX_TRY(reachDirectory(io, AT_FDCWD, !path.empty() && path.front() == '/' ? "/" : "."));
  for (std::string_view component : components) {
    auto next = reachDirectory(io, walked.deepest.get(), component);
    if (!next) {
      if (next.error() == ErrorCode::FileNotFound) return walked;
      return next.error();
    }
    walked.deepest = std::move(*next);
    ++walked.reached;
  }
  return walked;
}

bool sameEntry(const FileStat& a, const FileStat& b) { return a.device == b.device && a.inode == b.inode; }

// Whether `name` in `dirFd` is, without following a link, the entry `handle` holds.
bool nameHolds(const SystemIo& io, int dirFd, std::string_view name, int handle) {
  auto named = io.statAt(dirFd, name, false);
  auto held = io.fstat(handle);
  return named && held && sameEntry(*named, *held);
}

}  // namespace

std::string_view directoryPartOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Result<OutputPlace> OutputPlace::pin(const SystemIo& io, std::string_view outputPath) {
  OutputPlace place;
  place.io_ = &io;
  place.outputPath_ = outputPath;
  place.directoryPath_ = directoryPartOf(outputPath);
  place.baseName_ = outputPath.substr(outputPath.rfind('/') + 1);
  std::vector<std::string_view> components = componentsOf(place.directoryPath_);
  Walked walked = VEX_TRY(walk(io, place.directoryPath_, components));
  place.chain_.push_back(std::move(walked.deepest));
  place.missing_.assign(components.begin() + static_cast<std::ptrdiff_t>(walked.reached), components.end());
  return place;
}

Status OutputPlace::makeDirectory() {
  for (size_t i = 0; i < missing_.size(); ++i) {
    const std::string& name = missing_[i];
    Status made = io_->mkdirAt(chain_.back().get(), name, kNewDirectoryMode);
    if (!made && made.error() != ErrorCode::PathAlreadyExists) return made.error();
    auto opened = reachDirectory(*io_, chain_.back().get(), name);
    if (!opened) {
      // Without a handle it can be told only by its name; rmdir takes
      // nothing but an empty directory, so at worst an empty one put in its
      // place goes.
      if (made.ok()) (void)io_->rmdirAt(chain_.back().get(), name);
      return opened.error();
    }
    names_.push_back(name);
    made_.push_back(made.ok());
    chain_.push_back(std::move(*opened));
  }
  missing_.clear();
  return {};
}

Status OutputPlace::checkStillReached() const {
  auto found = io_->statAt(AT_FDCWD, directoryPath_, true);
  auto held = io_->fstat(directoryFd());
  if (!found || !held || !sameEntry(*held, *found)) return ErrorCode::DestinationChanged;
  return {};
}

void OutputPlace::takeBackMadeDirectories() {
  for (size_t i = names_.size(); i > 0; --i) {
    if (!made_[i - 1]) continue;
    int parent = chain_[i - 1].get();
    if (!nameHolds(*io_, parent, names_[i - 1], chain_[i].get())) return;
    if (!io_->rmdirAt(parent, names_[i - 1])) return;
    made_[i - 1] = false;
  }
}

}  // namespace vex

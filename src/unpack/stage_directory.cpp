#include "unpack/stage_directory.h"

#include "core/pinned_directory.h"
#include "core/publication.h"

namespace vex {
namespace {

constexpr uint32_t kNewDirectoryMode = 0777;
constexpr uint32_t kStageMode = 0700;

EntryIdentity identityOf(const FileStat& stat) { return EntryIdentity{stat.device, stat.inode}; }

// Whether `name` in `dirFd` is, without following a link, the entry `handle` holds.
bool nameHolds(const SystemIo& io, int dirFd, std::string_view name, int handle) {
  auto named = io.statAt(dirFd, name, false);
  auto held = io.fstat(handle);
  return named && held && identityOf(*named) == identityOf(*held);
}

}  // namespace

Status DestinationParents::make(PinnedDestination& pinned) {
  chain_.push_back(std::move(pinned.deepest));
  for (size_t i = 0; i + 1 < pinned.missing.size(); ++i) {
    std::string_view name = pinned.missing[i];
    Status made = io_.mkdirAt(chain_.back().get(), name, kNewDirectoryMode);
    if (!made && made.error() != ErrorCode::PathAlreadyExists) return made.error();
    auto opened = pinDirectory(io_, chain_.back().get(), name);
    if (!opened) {
      ErrorCode error = opened.error();
      if (error == ErrorCode::SymLinkLoop || error == ErrorCode::NotDir) return ErrorCode::UnsafeDestination;
      return error;
    }
    names_.push_back(name);
    made_.push_back(made.ok());
    chain_.push_back(std::move(*opened));
  }
  return {};
}

void DestinationParents::takeBack() {
  for (size_t i = names_.size(); i > 0; --i) {
    if (!made_[i - 1]) continue;
    int parent = chain_[i - 1].get();
    if (!nameHolds(io_, parent, names_[i - 1], chain_[i].get())) return;
    if (!io_.rmdirAt(parent, names_[i - 1])) return;
  }
}

Status StageDirectory::create(int holderFd, std::string_view base) {
  holderFd_ = holderFd;
  name_ = VEX_TRY(createUnderPrivateName(io_, base, kStageMarker, [&](std::string_view name) {
    return io_.mkdirAt(holderFd, name, kStageMode);
  }));
  auto pinned = pinDirectory(io_, holderFd, name_);
  if (!pinned) {
    leftBehind_ = !io_.rmdirAt(holderFd, name_).ok();
    if (pinned.error() == ErrorCode::NotDir || pinned.error() == ErrorCode::SymLinkLoop) {
      return ErrorCode::DestinationChanged;
    }
    return pinned.error();
  }
  auto stat = io_.fstat(pinned->get());
  if (!stat) {
    // Nothing is in it yet: the name made a moment ago goes again.
    leftBehind_ = !io_.rmdirAt(holderFd, name_).ok();
    return stat.error();
  }
  handle_ = std::move(*pinned);
  identity_ = identityOf(*stat);
  return {};
}

bool StageDirectory::nameHoldsStage() const {
  auto named = io_.statAt(holderFd_, name_, false);
  return named && identityOf(*named) == identity_;
}

Status StageDirectory::publish(std::string_view base) {
  if (!nameHoldsStage()) return ErrorCode::DestinationChanged;
  Status moved = publishPath(io_, holderFd_, name_, holderFd_, base);
  if (!moved) return moved.error() == ErrorCode::PathAlreadyExists ? ErrorCode::DestinationChanged : moved.error();
  auto published = io_.statAt(holderFd_, base, false);
  if (published && identityOf(*published) == identity_) return {};
  // Something else took the stage's name between the look and the move, or
  // what was moved cannot be told: it goes back where it was, and the tree
  // is not published.
  Status movedBack = renameNoReplace(io_, holderFd_, base, holderFd_, name_);
  if (!published && published.error() != ErrorCode::FileNotFound) {
    // The move went through and nothing says it took anything but the
    // stage, which stays in view when it cannot go back.
    if (!movedBack) return {};
    return published.error();
  }
  return ErrorCode::DestinationChanged;
}

bool StageDirectory::remove() {
  // Emptied through its own handle, wherever its name may have gone.
  if (!io_.emptyDirectory(handle_.get())) return false;
  if (!nameHoldsStage()) return false;
  return io_.rmdirAt(holderFd_, name_).ok();
}

}  // namespace vex

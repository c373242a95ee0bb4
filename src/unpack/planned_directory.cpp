#include "unpack/planned_directory.h"

#include <algorithm>

#include "core/pinned_directory.h"

namespace vex {
namespace {

constexpr uint32_t kNewDirectoryMode = 0777;

}  // namespace

bool PlannedDirectory::settled(int& fd, ErrorCode& error, std::shared_ptr<PlannedDirectory>& parent) {
  std::lock_guard<std::mutex> guard(lock_);
  fd = fd_;
  error = error_;
  if (fd_ >= 0 || error_ != ErrorCode::None) return true;
  parent = parent_;
  return false;
}

Result<int> PlannedDirectory::open(const SystemIo& io) {
  int fd = -1;
  ErrorCode error = ErrorCode::None;
  std::shared_ptr<PlannedDirectory> parent;
  if (settled(fd, error, parent)) return fd >= 0 ? Result<int>(fd) : Result<int>(error);
  // The unsettled ancestors, nearest first; the root is always settled. A
  // loop rather than a recursion: a path may have a thousand components.
  std::vector<std::shared_ptr<PlannedDirectory>> pending;
  for (;;) {
    std::shared_ptr<PlannedDirectory> next;
    if (parent->settled(fd, error, next)) break;
    pending.push_back(std::move(parent));
    parent = std::move(next);
  }
  if (fd < 0) return error;
  for (auto it = pending.rbegin(); it != pending.rend(); ++it) fd = VEX_TRY((*it)->makeIn(io, fd));
  return makeIn(io, fd);
}

Result<int> PlannedDirectory::makeIn(const SystemIo& io, int parentFd) {
  std::shared_ptr<PlannedDirectory> parent;  // let go after the lock
  std::lock_guard<std::mutex> guard(lock_);
  if (fd_ >= 0) return fd_;
  if (error_ != ErrorCode::None) return error_;
  auto made = [&]() -> Result<SystemFd> {
    Status created = io.mkdirAt(parentFd, name_, kNewDirectoryMode);
    if (!created && created.error() != ErrorCode::PathAlreadyExists) return created.error();
    auto pinned = pinDirectory(io, parentFd, name_);
    if (pinned) return pinned;
    if (pinned.error() == ErrorCode::SymLinkLoop) return ErrorCode::SymlinkEscape;
    if (pinned.error() == ErrorCode::NotDir) return ErrorCode::OutputPathConflict;
    return pinned.error();
  }();
  if (!made) {
    error_ = made.error();
    return error_;
  }
  owned_ = std::move(*made);
  fd_ = owned_.get();
  parent = std::move(parent_);
  return fd_;
}

const std::shared_ptr<PlannedDirectory>& PlannedTree::parentOf(std::string_view memberPath) {
  const size_t slash = memberPath.rfind('/');
  if (slash == std::string_view::npos) return root_;
  reach(memberPath.substr(0, slash));
  links_.back().claimed = true;
  return links_.back().directory;
}

void PlannedTree::directory(std::string_view memberPath) { reach(memberPath); }

void PlannedTree::leaveAll() {
  leaveTo(0);
  reached_.clear();
}

void PlannedTree::reach(std::string_view directory) {
  if (directory == reached_ && !links_.empty()) return;
  // The links whose components lie within the common prefix and end where a
  // component of `directory` ends are shared.
  const size_t common = static_cast<size_t>(
      std::mismatch(directory.begin(), directory.end(), reached_.begin(), reached_.end()).first - directory.begin());
  size_t kept = 0;
  while (kept < links_.size()) {
    const size_t end = links_[kept].end;
    if (end > common || (end != directory.size() && directory[end] != '/')) break;
    ++kept;
  }
  leaveTo(kept);
  size_t start = kept == 0 ? 0 : links_.back().end + 1;
  while (start < directory.size()) {
    size_t end = directory.find('/', start);
    if (end == std::string_view::npos) end = directory.size();
    const std::shared_ptr<PlannedDirectory>& parent = links_.empty() ? root_ : links_.back().directory;
    if (!links_.empty()) links_.back().claimed = true;
    auto planned = std::make_shared<PlannedDirectory>(parent, directory.substr(start, end - start));
    links_.push_back(Link{end, std::move(planned), false});
    start = end + 1;
  }
  reached_.assign(directory);
}

void PlannedTree::leaveTo(size_t kept) {
  while (links_.size() > kept) {
    if (!links_.back().claimed) unclaimed_.push_back(std::move(links_.back().directory));
    links_.pop_back();
  }
}

}  // namespace vex

#include "unpack/planned_directory.h"

#include <algorithm>

namespace vex {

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
  // `parent` holds the handle the next one is opened in; once that one is
  // open it takes its place, and the one above goes unless others hold it.
  while (!pending.empty()) {
    std::shared_ptr<PlannedDirectory> next = std::move(pending.back());
    pending.pop_back();
    fd = VEX_TRY(next->openIn(io, fd));
    parent = std::move(next);
  }
  return openIn(io, fd);
}

Result<int> PlannedDirectory::openIn(const SystemIo& io, int parentFd) {
  std::shared_ptr<PlannedDirectory> parent;  // let go after the lock
  std::lock_guard<std::mutex> guard(lock_);
  if (fd_ >= 0) return fd_;
  if (error_ != ErrorCode::None) return error_;
  auto reached = reachMemberDirectory(io, parentFd, name_, reach_);
  if (!reached) {
    error_ = reached.error();
    return error_;
  }
  owned_ = std::move(*reached);
  fd_ = owned_.get();
  parent = std::move(parent_);
  return fd_;
}

const std::shared_ptr<PlannedDirectory>& PlannedTree::parentOf(std::string_view memberPath) {
  const size_t slash = memberPath.rfind('/');
  if (slash == std::string_view::npos) return root_;
  reach(memberPath.substr(0, slash));
  held_.back().claimed = true;
  return held_.back().directory;
}

const std::shared_ptr<PlannedDirectory>& PlannedTree::directory(std::string_view memberPath) {
  reach(memberPath);
  return held_.back().directory;
}

void PlannedTree::leaveAll() { leaveTo(0); }

void PlannedTree::reach(std::string_view directory) {
  if (directory == reached_) return;
  // The levels whose names lie within the common prefix and end where a
  // name of `directory` ends are shared.
  const size_t common = static_cast<size_t>(
      std::mismatch(directory.begin(), directory.end(), reached_.begin(), reached_.end()).first - directory.begin());
  size_t kept = 0;
  while (kept < ends_.size()) {
    const size_t end = ends_[kept];
    if (end > common || (end != directory.size() && directory[end] != '/')) break;
    ++kept;
  }
  leaveTo(kept);
  if (kept > 0 && held_.empty()) {
    // The shared levels are no longer held: planned again from the root.
    // They were planned before, so whoever was to make them does.
    const std::vector<size_t> ends = std::move(ends_);
    ends_.clear();
    size_t start = 0;
    for (size_t end : ends) {
      push(std::string_view(reached_).substr(start, end - start), end, true);
      start = end + 1;
    }
  }
  size_t start = kept == 0 ? 0 : ends_.back() + 1;
  while (start < directory.size()) {
    size_t end = directory.find('/', start);
    if (end == std::string_view::npos) end = directory.size();
    if (!held_.empty()) held_.back().claimed = true;
    push(directory.substr(start, end - start), end, false);
    start = end + 1;
  }
  reached_.assign(directory);
}

void PlannedTree::push(std::string_view name, size_t end, bool claimed) {
  const std::shared_ptr<PlannedDirectory>& parent = held_.empty() ? root_ : held_.back().directory;
  held_.push_back(Level{std::make_shared<PlannedDirectory>(parent, name, reach_), claimed});
  ends_.push_back(end);
  // A level let go here has one below it, so it is claimed: the directory
  // below makes it when it is first opened.
  if (held_.size() > kHeldLevels) held_.pop_front();
}

void PlannedTree::leaveTo(size_t kept) {
  while (ends_.size() > kept) {
    // The held levels are the deepest ones: the last is the level left.
    if (!held_.empty()) {
      if (handOverUnclaimed_ && !held_.back().claimed) {
        unclaimed_.push_back(UnclaimedDirectory{std::move(held_.back().directory), reached_.substr(0, ends_.back())});
      }
      held_.pop_back();
    }
    ends_.pop_back();
  }
  reached_.resize(kept == 0 ? 0 : ends_.back());
}

}  // namespace vex

#pragma once
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/system_fd.h"
#include "core/system_io.h"
#include "unpack/member_placement.h"

namespace vex {

// A member directory inside a private stage, made by whichever thread first
// needs it: the walk over the members only names directories, and the
// threads that create files in them make them, with any missing parents, on
// their way. Nobody else changes the tree inside a private stage, so a
// directory once made stays what its handle holds.
class PlannedDirectory {
 public:
  // The extraction root: already there, its handle borrowed.
  explicit PlannedDirectory(int rootFd) : fd_(rootFd) {}
  // `name` below `parent`, reached as `reach` says when it is first opened.
  PlannedDirectory(std::shared_ptr<PlannedDirectory> parent, std::string_view name, DirectoryReach reach)
      : parent_(std::move(parent)), name_(name), reach_(reach) {}
  PlannedDirectory(const PlannedDirectory&) = delete;
  PlannedDirectory& operator=(const PlannedDirectory&) = delete;

  // A handle on the directory, valid while the directory object lives. The
  // first call reaches it (reachMemberDirectory) after its unopened parents,
  // from the nearest open one down, letting go of each parent's handle once
  // the directory below it is open, so that a deep chain holds a few handles
  // at a time. Later calls answer the same, a failure included. Any thread.
  Result<int> open(const SystemIo& io);

 private:
  // True once opened (`fd` is the handle) or failed (`error` is the error);
  // while neither, false with the parent in `parent`.
  bool settled(int& fd, ErrorCode& error, std::shared_ptr<PlannedDirectory>& parent);
  // Opens this directory in `parentFd` unless another thread did meanwhile.
  Result<int> openIn(const SystemIo& io, int parentFd);

  std::mutex lock_;
  std::shared_ptr<PlannedDirectory> parent_;  // until opened: it holds no handle then
  std::string name_;
  DirectoryReach reach_ = DirectoryReach::Existing;
  int fd_ = -1;
  SystemFd owned_;
  ErrorCode error_ = ErrorCode::None;
};

// A directory the walk left without having put anything in it, and its
// member path.
struct UnclaimedDirectory {
  std::shared_ptr<PlannedDirectory> directory;
  std::string path;
};

// The directories of the members met one after another, as planned
// directories: a member sharing directories with the previous one reuses
// their objects, so every file of one directory, and every batch of them,
// names the same object, and each directory is opened once. Only the
// deepest levels of the current path are held, so the handles of opened
// directories stay few whatever the depth; a member that goes back above
// them plans its shared directories again from the root (opening such a
// directory again finds it there). The walk's thread only; it opens nothing
// itself.
class PlannedTree {
 public:
  // Levels of the current path held at most.
  static constexpr size_t kHeldLevels = 16;

  // Directories are reached as `reach` says. With `handOverUnclaimed`, a
  // directory that the walk leaves without having put anything in it (an
  // empty member directory nobody will open on the way to a file) is kept
  // for `takeUnclaimed`, so that it is made all the same.
  PlannedTree(int rootFd, DirectoryReach reach, bool handOverUnclaimed)
      : root_(std::make_shared<PlannedDirectory>(rootFd)), reach_(reach), handOverUnclaimed_(handOverUnclaimed) {}

  // The directory that is to hold `memberPath` (whose rules were checked),
  // which something will be put into.
  const std::shared_ptr<PlannedDirectory>& parentOf(std::string_view memberPath);
  // Plans the member directory `memberPath` itself.
  const std::shared_ptr<PlannedDirectory>& directory(std::string_view memberPath);
  // Leaves every directory, handing the unclaimed ones over.
  void leaveAll();
  // The directories left unclaimed since the last call, in the order they were left.
  std::vector<UnclaimedDirectory> takeUnclaimed() { return std::move(unclaimed_); }

 private:
  struct Level {
    std::shared_ptr<PlannedDirectory> directory;
    bool claimed = false;  // something goes into it or below it
  };

  // Keeps the levels `directory` shares with the reached one and adds the
  // rest; the deepest held level then is `directory`.
  void reach(std::string_view directory);
  void leaveTo(size_t kept);
  // Adds the next level, `name` ending at `end` in the reached path.
  void push(std::string_view name, size_t end, bool claimed);

  std::shared_ptr<PlannedDirectory> root_;
  DirectoryReach reach_;
  bool handOverUnclaimed_;
  std::string reached_;       // the directory the levels lead to
  std::vector<size_t> ends_;  // where each level's name ends in `reached_`
  std::deque<Level> held_;    // the deepest levels, the last one `reached_`
  std::vector<UnclaimedDirectory> unclaimed_;
};

}  // namespace vex

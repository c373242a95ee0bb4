#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/system_fd.h"
#include "core/system_io.h"

namespace vex {

// A member directory inside a private stage, made by whichever thread first
// needs it: the walk over the manifest only names directories, and the
// threads that create files in them make them, with any missing parents, on
// their way. Nobody else changes the tree inside a private stage, so a
// directory once made stays what its handle holds.
class PlannedDirectory {
 public:
  // The extraction root: already there, its handle borrowed.
  explicit PlannedDirectory(int rootFd) : fd_(rootFd) {}
  // `name` below `parent`; `name` must outlive the directory.
  PlannedDirectory(std::shared_ptr<PlannedDirectory> parent, std::string_view name)
      : parent_(std::move(parent)), name_(name) {}
  PlannedDirectory(const PlannedDirectory&) = delete;
  PlannedDirectory& operator=(const PlannedDirectory&) = delete;

  // A handle on the directory, valid while the directory object lives. The
  // first call makes it (mode 0777 before the umask) after its missing
  // parents and opens it without following a link: an existing directory is
  // taken as it is, a link is SymlinkEscape, any other entry
  // OutputPathConflict, other errors as the system reports them. Later calls
  // answer the same. Any thread.
  Result<int> open(const SystemIo& io);

 private:
  // True once made (`fd` is the handle) or failed (`error` is the error);
  // while neither, false with the parent in `parent`.
  bool settled(int& fd, ErrorCode& error, std::shared_ptr<PlannedDirectory>& parent);
  // Makes this directory in `parentFd` unless another thread did meanwhile.
  Result<int> makeIn(const SystemIo& io, int parentFd);

  std::mutex lock_;
  std::shared_ptr<PlannedDirectory> parent_;  // until made: it holds no handle then
  std::string_view name_;
  int fd_ = -1;
  SystemFd owned_;
  ErrorCode error_ = ErrorCode::None;
};

// The directories of the members met one after another by the walk, as
// planned directories: a member sharing directories with the previous one
// reuses their objects, so every file of one directory, and every batch of
// them, names the same object, and each directory is made once. A directory
// that the walk leaves without having put anything in it (an empty member
// directory) is handed to `unclaimed` so that it is made all the same. The
// walk's thread only; it makes nothing itself.
class PlannedTree {
 public:
  explicit PlannedTree(int rootFd) : root_(std::make_shared<PlannedDirectory>(rootFd)) {}

  // The directory that is to hold `memberPath` (whose rules were checked),
  // which something will be put into.
  const std::shared_ptr<PlannedDirectory>& parentOf(std::string_view memberPath);
  // Plans the member directory `memberPath` itself.
  void directory(std::string_view memberPath);
  // Leaves every directory, handing the unclaimed ones over.
  void leaveAll();
  // The directories left unclaimed since the last call, in the order they were left.
  std::vector<std::shared_ptr<PlannedDirectory>> takeUnclaimed() { return std::move(unclaimed_); }

 private:
  struct Link {
    size_t end;  // where the component ends in `reached_`
    std::shared_ptr<PlannedDirectory> directory;
    bool claimed = false;  // something goes into it or below it
  };

  // Keeps the links of the leading components `directory` shares with the
  // reached one and adds the rest; the last link then is `directory`.
  void reach(std::string_view directory);
  void leaveTo(size_t kept);

  std::shared_ptr<PlannedDirectory> root_;
  std::string reached_;
  std::vector<Link> links_;
  std::vector<std::shared_ptr<PlannedDirectory>> unclaimed_;
};

}  // namespace vex

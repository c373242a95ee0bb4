#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/system_fd.h"
#include "core/system_io.h"

namespace vex {

// Where members may go and the directories they need, never following a
// symbolic link out of the extraction root. All of these read the
// ActiveExtraction record; member paths are archive-relative.

// The admission gate every member passes once, in archive order: Cancelled
// after a termination signal; otherwise counts the member (and one member of
// progress) and answers whether the selection admits it. Exact member paths
// match themselves and everything below them and are marked found before the
// include and exclude patterns are consulted.
Result<bool> admitMember(std::string_view memberPath);

// The extraction root is the handle pinned by the unpack command; no member
// operation resolves the root's path.

// Checks the member path below the root for symbolic links: the path rule
// first; UnsafeDestination while no root is set; SymlinkEscape for a link on
// the path; OutputPathConflict for a non-directory where a directory must be.
// With `includeFinal` false the last component is left to the caller.
Status rejectSymlinkComponents(const SystemIo& io, std::string_view memberPath, bool includeFinal);

// The directory that holds a member, reached from the root handle one
// component at a time without following links.
struct MemberParent {
  std::string_view finalName;  // slice of the member path after its last "/"
  int fd = -1;
  bool owned = false;  // opened here: the caller closes it
};

// Opens the member's parent directory below the root handle (UnsafeDestination
// while none is open). SymlinkEscape for a link on the way, OutputPathConflict
// for a non-directory, FileNotFound for a missing directory unless
// `createMissing` asks to make it (mode 0777 before the umask).
Result<MemberParent> openMemberParent(const SystemIo& io, std::string_view memberPath, bool createMissing);

// Closes the parent handle when it was opened for this member.
void closeMemberParent(const SystemIo& io, MemberParent& parent);

// A handle on a member directory, shared by the main thread and the batches
// of files made in it; the last owner closes it when it was opened for them
// (the extraction root's handle is only borrowed).
class DirectoryHandle {
 public:
  DirectoryHandle(const SystemIo& io, const MemberParent& parent)
      : fd_(parent.fd), owned_(parent.owned ? SystemFd(io, parent.fd) : SystemFd()) {}
  explicit DirectoryHandle(SystemFd owned) : fd_(owned.get()), owned_(std::move(owned)) {}
  int fd() const { return fd_; }

 private:
  int fd_;
  SystemFd owned_;  // empty when borrowed
};

// The parent directories of members met one after another. Inside a private
// stage nobody else changes the tree, so the directories along the last
// member's parent stay open: a member that shares some of them starts from
// the deepest shared one, and only its new components are checked, made and
// opened, as they would be from the root. In place, every member checks its
// whole path. Main thread only.
class ParentChain {
 public:
  explicit ParentChain(const SystemIo& io) : io_(io) {}

  // The directory holding `memberPath`, with the verdicts of
  // rejectSymlinkComponents(memberPath, false) followed by
  // openMemberParent(memberPath, createMissing). The final name is the
  // member path after its last "/".
  Result<std::shared_ptr<DirectoryHandle>> parentOf(std::string_view memberPath, bool createMissing);
  // Extends the chain by the directory `memberPath` just made, whose parent
  // the last parentOf answered, so that its members need no lookup.
  void enter(std::string_view memberPath, SystemFd made);

 private:
  struct Link {
    size_t end;  // where the component ends in `reached_`
    std::shared_ptr<DirectoryHandle> handle;
  };

  const SystemIo& io_;
  std::string reached_;  // the member directory the links lead to
  std::vector<Link> links_;
};

// The final name of a member path: after its last "/".
std::string_view memberFinalName(std::string_view memberPath);

// Makes a member directory (and any missing parent) below the root. An
// existing directory is accepted; an existing link is SymlinkEscape, any
// other entry OutputPathConflict. Its own mode and time come later, and only
// when this run made it. Parents come through `parents`.
Status makeMemberDirectory(const SystemIo& io, ParentChain& parents, std::string_view memberPath);

}  // namespace vex

#pragma once
#include <cstdint>
#include <string>
#include <string_view>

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

// How a member directory is reached below a handle: taken as it is, made
// when it is missing, or made first (inside a private stage, where almost
// every directory is new, the making is the check).
enum class DirectoryReach : uint8_t { Existing, MakeIfMissing, MakeFirst };

// Opens the directory `name` below `dirFd` as a path-only handle without
// following a link, made first as `reach` says (mode 0777 before the umask;
// one someone else made meanwhile is taken as it is). SymlinkEscape for a
// link, OutputPathConflict for anything else but a directory, other errors
// as the system reports them (FileNotFound for a missing one that is not to
// be made). `made`, when given, tells whether this call made it, also when
// it fails afterwards.
Result<SystemFd> reachMemberDirectory(const SystemIo& io, int dirFd, std::string_view name, DirectoryReach reach,
                                      bool* made = nullptr);

// The final name of a member path: after its last "/".
std::string_view memberFinalName(std::string_view memberPath);

// Makes a member directory (and any missing parent) below the root, checking
// its whole path from the root. An existing directory is accepted; an
// existing link is SymlinkEscape, any other entry OutputPathConflict. Its
// own mode and time come later, and only when this run made it.
Status makeMemberDirectory(const SystemIo& io, std::string_view memberPath);

}  // namespace vex

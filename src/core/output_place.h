#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/system_fd.h"
#include "core/system_io.h"

namespace vex {

// The directory part of a path: what stands before its last "/" ("/" for a
// name at the root), or "." when it has none.
std::string_view directoryPartOf(std::string_view path);

// Where a new output file goes: its directory, resolved once as any program
// resolves a path (links on the way followed) and held by handles from then
// on. Whatever is later renamed, swapped or linked along the path, the file
// is made, published and removed in that very directory, and it is
// published only while the path still leads there.
// The SystemIo handed to `pin` must outlive the place.
class OutputPlace {
 public:
  // Walks the directory part of `outputPath` ("." when it has none) as far
  // as it exists. NotDir for an entry that is no directory, other errors as
  // the system reports them.
  static Result<OutputPlace> pin(const SystemIo& io, std::string_view outputPath);

  std::string_view outputPath() const { return outputPath_; }
  std::string_view directoryPath() const { return directoryPath_; }
  std::string_view baseName() const { return baseName_; }

  // Makes the missing directories one by one below the deepest existing one
  // (mode 0777 before the umask), each held by a handle; one somebody else
  // made meanwhile is used as it is. NotDir when something else is in the
  // way. Nothing happens once they exist. One made here whose open fails
  // is removed at once.
  Status makeDirectory();
  // The handle of the output's directory (path-only), once it exists.
  int directoryFd() const { return chain_.back().get(); }

  // DestinationChanged unless the directory path still resolves to the
  // directory held.
  Status checkStillReached() const;

  // Removes the directories made here, innermost first, while they are
  // empty and their names still hold them.
  void takeBackMadeDirectories();

 private:
  OutputPlace() = default;

  const SystemIo* io_ = nullptr;
  std::string outputPath_;
  std::string directoryPath_;
  std::string baseName_;
  std::vector<std::string> missing_;  // below the deepest existing directory, outermost first
  std::vector<SystemFd> chain_;       // the deepest existing directory, then each made below it
  std::vector<std::string> names_;    // names_[i] is the name of chain_[i + 1] in chain_[i]
  std::vector<bool> made_;            // made_[i]: names_[i] was made here
};

}  // namespace vex

#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/system_fd.h"
#include "core/system_io.h"
#include "unpack/destination_probe.h"
#include "unpack/extraction_context.h"

namespace vex {

// The road of an unpack into a new destination: the missing parents and the
// private stage are made below the pinned destination and held by handles,
// so that whoever may change the directories around them can neither send a
// write elsewhere nor have a change applied to something put in their place.

// The missing parents of a new destination, made one by one below its deepest
// existing ancestor, each held by a handle.
class DestinationParents {
 public:
  explicit DestinationParents(const SystemIo& io) : io_(io) {}

  // Makes every component of `pinned.missing` but the last below
  // `pinned.deepest` (mode 0777 before the umask), taking that handle over.
  // A parent someone else made meanwhile is used as it is; a link or
  // anything else but a directory in the way is UnsafeDestination.
  Status make(PinnedDestination& pinned);
  // The directory that is to hold the destination.
  int holder() const { return chain_.back().get(); }
  // Removes the parents made here, innermost first, while they are empty and
  // their names still hold them.
  void takeBack();

 private:
  const SystemIo& io_;
  std::vector<SystemFd> chain_;          // the deepest existing ancestor, then each parent below it
  std::vector<std::string_view> names_;  // names_[i] is the name of chain_[i + 1] in chain_[i]
  std::vector<bool> made_;               // made_[i]: names_[i] was made by this run
};

// The private stage directory beside the destination.
class StageDirectory {
 public:
  explicit StageDirectory(const SystemIo& io) : io_(io) {}

  // Makes the stage (mode 0700) under a private name beside `base` in
  // `holderFd` and holds it by a path-only handle taken without following a
  // link. DestinationChanged when something else took its name meanwhile.
  Status create(int holderFd, std::string_view base);
  // After a failed `create`: the stage was made but could not be removed.
  bool leftBehind() const { return leftBehind_; }
  int fd() const { return handle_.get(); }
  const std::string& name() const { return name_; }
  // Moves the stage onto `base` without replacing anything:
  // DestinationChanged when its name no longer holds the stage, `base`
  // appeared meanwhile, or what was moved turns out not to be the stage
  // (it is moved back).
  Status publish(std::string_view base);
  // Removes everything below the stage through its handle, then its name
  // while that still holds the stage. True when nothing is left behind.
  bool remove();

 private:
  bool nameHoldsStage() const;

  const SystemIo& io_;
  int holderFd_ = -1;
  std::string name_;
  SystemFd handle_;
  EntryIdentity identity_;
  bool leftBehind_ = false;
};

}  // namespace vex

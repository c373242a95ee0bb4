#pragma once
#include <memory>
#include <optional>
#include <string_view>

#include "core/publication.h"
#include "core/result.h"
#include "core/system_io.h"
#include "unpack/planned_directory.h"

namespace vex {

// Makes the member directories and creates the member output files of one
// extraction (createTempOutputFile), one member after another. Inside a
// private stage the directories come through one PlannedTree: members in
// one directory, or in directories that share a path, open what they share
// once, and the handles held stay few whatever the depth. In place every
// member checks its whole path from the root. Main thread only.
class OutputFileMaker {
 public:
  // With `lazyDirectories`, a member directory inside a private stage is
  // only planned: whoever first needs it makes it, and one left with nothing
  // in it waits in the plan's unclaimed list. Otherwise it is made at once.
  OutputFileMaker(const SystemIo& io, bool overwrite, bool lazyDirectories = false)
      : io_(io), overwrite_(overwrite), lazyDirectories_(lazyDirectories) {}
  OutputFileMaker(const OutputFileMaker&) = delete;
  OutputFileMaker& operator=(const OutputFileMaker&) = delete;

  // The member directory `memberPath` (makeMemberDirectory's verdicts).
  Status directory(std::string_view memberPath);
  // `outputPath` must outlive the result.
  Result<TempOutputFile> create(std::string_view memberPath, std::string_view outputPath, uint64_t recordedMode);
  // The plan the directories come from inside a private stage, nullptr in
  // place; UnsafeDestination while no extraction root is set.
  Result<PlannedTree*> stagePlan();

 private:
  const SystemIo& io_;
  bool overwrite_;
  bool lazyDirectories_;
  std::optional<PlannedTree> plan_;
  std::shared_ptr<PlannedDirectory> parent_;  // of the last file, open while it is written
};

}  // namespace vex

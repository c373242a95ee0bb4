#pragma once
#include <memory>
#include <string_view>

#include "core/publication.h"
#include "core/result.h"
#include "core/system_io.h"
#include "unpack/member_placement.h"

namespace vex {

// Creates member output files one after another (createTempOutputFile).
// Inside a private stage the parents come through a ParentChain, so files
// in one directory, or in directories that share a path, check and open
// what they share once; in place every file checks its own path. Main
// thread only.
class OutputFileMaker {
 public:
  OutputFileMaker(const SystemIo& io, bool overwrite) : io_(io), overwrite_(overwrite), parents_(io) {}
  OutputFileMaker(const OutputFileMaker&) = delete;
  OutputFileMaker& operator=(const OutputFileMaker&) = delete;

  // `memberPath` must outlive the next call; `outputPath` the result.
  Result<TempOutputFile> create(std::string_view memberPath, std::string_view outputPath, uint64_t recordedMode);
  // The chain the files' parents come through, for the member directories
  // made between them.
  ParentChain& parents() { return parents_; }

 private:
  const SystemIo& io_;
  bool overwrite_;
  ParentChain parents_;
  std::shared_ptr<DirectoryHandle> parent_;  // of the last file, open while it is written
};

}  // namespace vex

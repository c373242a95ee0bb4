#pragma once
#include <string_view>

#include "core/publication.h"
#include "core/result.h"
#include "core/system_io.h"
#include "unpack/member_placement.h"

namespace vex {

// Creates member output files one after another (createTempOutputFile).
// Inside a private stage nobody else can change the tree, so the parent of
// consecutive files in one directory is checked and opened only once; in
// place every file checks its own path. Main thread only.
class OutputFileMaker {
 public:
  OutputFileMaker(const SystemIo& io, bool overwrite) : io_(io), overwrite_(overwrite) {}
  ~OutputFileMaker() { dropCachedParent(); }
  OutputFileMaker(const OutputFileMaker&) = delete;
  OutputFileMaker& operator=(const OutputFileMaker&) = delete;

  // `memberPath` must outlive the next call; `outputPath` the result.
  Result<TempOutputFile> create(std::string_view memberPath, std::string_view outputPath, uint64_t recordedMode);

 private:
  void dropCachedParent();

  const SystemIo& io_;
  bool overwrite_;
  MemberParent cachedParent_;
  std::string cachedDirectory_;
  bool parentCached_ = false;
};

}  // namespace vex

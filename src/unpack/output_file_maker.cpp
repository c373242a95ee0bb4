#include "unpack/output_file_maker.h"

#include "unpack/extraction_context.h"
#include "unpack/member_output.h"

namespace vex {

Result<TempOutputFile> OutputFileMaker::create(std::string_view memberPath, std::string_view outputPath,
                                               uint64_t recordedMode) {
  if (!ActiveExtraction.stageActive) return createTempOutputFile(io_, memberPath, outputPath, recordedMode, overwrite_);
  const size_t slash = memberPath.rfind('/');
  const std::string_view directory = slash == std::string_view::npos ? std::string_view() : memberPath.substr(0, slash);
  if (!parentCached_ || directory != cachedDirectory_) {
    dropCachedParent();
    VEX_TRY(rejectSymlinkComponents(io_, memberPath, false));
    cachedParent_ = VEX_TRY(openMemberParent(io_, memberPath, true));
    cachedDirectory_.assign(directory);
    parentCached_ = true;
  }
  MemberParent borrowed{memberPath.substr(slash == std::string_view::npos ? 0 : slash + 1), cachedParent_.fd, false};
  return createOutputFileIn(io_, borrowed, outputPath, recordedMode, overwrite_);
}

void OutputFileMaker::dropCachedParent() {
  if (parentCached_) closeMemberParent(io_, cachedParent_);
  parentCached_ = false;
}

}  // namespace vex

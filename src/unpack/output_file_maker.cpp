#include "unpack/output_file_maker.h"

#include "unpack/extraction_context.h"
#include "unpack/member_output.h"

namespace vex {

Result<TempOutputFile> OutputFileMaker::create(std::string_view memberPath, std::string_view outputPath,
                                               uint64_t recordedMode) {
  if (!ActiveExtraction.stageActive) return createTempOutputFile(io_, memberPath, outputPath, recordedMode, overwrite_);
  parent_ = VEX_TRY(parents_.parentOf(memberPath, true));
  MemberParent borrowed{memberFinalName(memberPath), parent_->fd(), false};
  return createOutputFileIn(io_, borrowed, outputPath, recordedMode, overwrite_);
}

}  // namespace vex

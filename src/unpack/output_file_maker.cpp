/*
 * Sends each member directory and output file one of two ways. In place it uses
 * makeMemberDirectory and createTempOutputFile. Inside a private stage it goes through a
 * PlannedTree, built on first use against the pinned root handle.
 */
#include "unpack/output_file_maker.h"

#include "core/archive_path.h"
#include "unpack/extraction_context.h"
#include "unpack/member_output.h"

namespace vex {

Result<PlannedTree*> OutputFileMaker::stagePlan() {
  if (!ActiveExtraction.stageActive) return nullptr;
  if (!plan_) {
    if (ActiveExtraction.rootFd < 0) return ErrorCode::UnsafeDestination;
    // The plan is built only once, so it keeps the rootFd of the first call inside the stage.
    plan_.emplace(ActiveExtraction.rootFd, DirectoryReach::MakeFirst, lazyDirectories_);
  }
  return &*plan_;
}

Status OutputFileMaker::directory(std::string_view memberPath) {
  PlannedTree* plan = VEX_TRY(stagePlan());
  if (plan == nullptr) return makeMemberDirectory(io_, memberPath);
  VEX_TRY(checkArchivePath(memberPath));
  const std::shared_ptr<PlannedDirectory>& planned = plan->directory(memberPath);
  if (!lazyDirectories_) VEX_TRY(planned->open(io_));
  return {};
}

Result<TempOutputFile> OutputFileMaker::create(std::string_view memberPath, std::string_view outputPath,
                                               uint64_t recordedMode) {
  PlannedTree* plan = VEX_TRY(stagePlan());
  if (plan == nullptr) return createTempOutputFile(io_, memberPath, outputPath, recordedMode, overwrite_);
  VEX_TRY(checkArchivePath(memberPath));
  // Kept in parent_ so the directory object and its handle stay alive while the file is written.
  // The next create replaces it.
  parent_ = plan->parentOf(memberPath);
  const int parentFd = VEX_TRY(parent_->open(io_));
  // Marked not owned because the handle belongs to the planned directory and must not be closed
  // with the file.
  MemberParent borrowed{memberFinalName(memberPath), parentFd, false};
  return createOutputFileIn(io_, borrowed, outputPath, recordedMode, overwrite_);
}

}  // namespace vex

/*
 * Creates the staging file under a fresh private name in the pinned directory. It records the
 * file's device and inode so later steps can tell whether the name still holds it. When creation
 * fails and nothing was left behind, it removes the directories it made.
 */
#include "core/output_staging.h"

#include "core/private_name.h"
#include "core/residual_workspace.h"

namespace vex {
namespace {

Result<StagingFile> createInPlace(const SystemIo& io, OutputPlace& place, bool& leftBehind) {
  VEX_TRY(place.makeDirectory());
  const int directory = place.directoryFd();
  const OpenOptions options = newFileOptions(0666);
  StagingFile staging;
  staging.place = &place;
  staging.name = VEX_TRY(createUnderPrivateName(io, place.baseName(), kStageMarker, [&](std::string_view name) -> Status {
    staging.fd = VEX_TRY(io.openAt(directory, name, options));
    return {};
  }));
  staging.path.assign(place.directoryPath());
  // A directory path of "/" already ends in a slash, so the name follows it directly.
  if (staging.path.back() != '/') staging.path.push_back('/');
  staging.path.append(staging.name);
  auto made = io.fstat(staging.fd);
  if (!made) {
    io.close(staging.fd);
    leftBehind = !io.unlinkAt(directory, staging.name).ok();
    if (leftBehind) noteResidualPrivateData(staging.path);
    return made.error();
  }
  staging.device = made->device;
  staging.inode = made->inode;
  return staging;
}

}  // namespace

Result<StagingFile> createStagingFile(const SystemIo& io, OutputPlace& place, bool* leftBehind) {
  bool kept = false;
  auto created = createInPlace(io, place, kept);
  // Directories stay when the file could not be unlinked, because they still hold it.
  if (!created && !kept) place.takeBackMadeDirectories();
  if (leftBehind != nullptr) *leftBehind = kept;
  return created;
}

bool stagingNameHoldsFile(const SystemIo& io, const StagingFile& staging) {
  auto named = io.statAt(staging.place->directoryFd(), staging.name, false);
  return named && named->device == staging.device && named->inode == staging.inode;
}

}  // namespace vex

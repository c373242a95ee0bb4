#include "core/output_staging.h"

#include <cstdint>
#include <string>

#include "core/private_name.h"
#include "core/system_fd.h"

namespace vex {
namespace {

std::string_view baseNameOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string_view directoryPartOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Result<StagingFile> createStagingFile(const SystemIo& io, std::string_view outputPath) {
  std::string_view parent = directoryPartOf(outputPath);
  std::string_view baseName = baseNameOf(outputPath);
  std::vector<std::string> madeParents;
  auto created = [&]() -> Result<StagingFile> {
    if (outputPath.find('/') != std::string_view::npos) VEX_TRY(io.mkdirAll(AT_FDCWD, parent, 0777, &madeParents));
    const OpenOptions options = newFileOptions(0666);
    StagingFile staging;
    VEX_TRY(createUnderPrivateName(io, baseName, kStageMarker, [&](std::string_view name) -> Status {
      staging.path.assign(parent);
      if (staging.path.back() != '/') staging.path.push_back('/');
      staging.path.append(name);
      staging.fd = VEX_TRY(io.open(staging.path, options));
      return {};
    }));
    return staging;
  }();
  if (!created) {
    io.removeMadeDirectories(AT_FDCWD, madeParents);
    return created.error();
  }
  created->madeParents = std::move(madeParents);
  return created;
}

}  // namespace vex

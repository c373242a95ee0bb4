#include "core/output_staging.h"

#include <cstdint>
#include <string>

#include "core/stage_name.h"
#include "core/system_fd.h"

namespace vex {
namespace {

constexpr int kStagingAttempts = 16;

std::string lowerHex(const uint8_t* bytes, size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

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
    for (int attempt = 0; attempt < kStagingAttempts; ++attempt) {
      uint8_t random[8];
      VEX_TRY(io.randomBytes(random, sizeof(random)));
      std::string name = formatStageName(parent, baseName, lowerHex(random, sizeof(random)));
      auto fd = io.open(name, options);
      if (fd) return StagingFile{std::move(name), *fd, false, {}};
      if (fd.error() != ErrorCode::PathAlreadyExists) return fd.error();
    }
    return ErrorCode::TemporaryPathExhausted;
  }();
  if (!created) {
    io.removeMadeDirectories(AT_FDCWD, madeParents);
    return created.error();
  }
  created->madeParents = std::move(madeParents);
  return created;
}

}  // namespace vex

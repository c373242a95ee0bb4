#include "core/spool_file.h"

#include <cstdlib>
#include <utility>

namespace vex {
namespace {

constexpr uint64_t kMaxSpoolEntries = uint64_t{1} << 52;
constexpr uint64_t kBytesPerEntry = 4096;
constexpr uint64_t kSpoolSlack = 67108864;
constexpr int kNameAttempts = 16;
constexpr size_t kRandomNameBytes = 16;

}  // namespace

Result<uint64_t> planSpoolBytes(uint64_t inputBytes, uint64_t entries, const SpoolRequest& request) {
  uint64_t multiplier = 3;
  if (request.singleAttempt) multiplier = 1;
  else if (request.solidAllowed && !request.solidRefused) multiplier = 12;
  if (entries >= kMaxSpoolEntries) return ErrorCode::SpoolBudgetExceeded;
  uint64_t peak;
  if (__builtin_mul_overflow(inputBytes, multiplier, &peak) ||
      __builtin_add_overflow(peak, entries * kBytesPerEntry, &peak) ||
      __builtin_add_overflow(peak, kSpoolSlack, &peak)) {
    return ErrorCode::SpoolBudgetExceeded;
  }
  return peak;
}

Result<std::string> spoolBaseDirectory(const SystemIo& io) {
  const char* configured = std::getenv("VEX_SPOOL_DIR");
  std::string base = configured != nullptr ? configured : "/tmp";
  if (base.empty() || base.front() != '/') return ErrorCode::InvalidSpoolDirectory;
  Result<FileStat> stat = io.stat(base, false);
  if (!stat.ok() || stat->kind != FileKind::Directory) return ErrorCode::InvalidSpoolDirectory;
  return base;
}

Result<std::string> randomSpoolPath(const SystemIo& io, std::string_view base, std::string_view purpose,
                                    std::string_view suffix) {
  unsigned char random[kRandomNameBytes];
  VEX_TRY(io.randomBytes(random, sizeof random));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string path;
  path.reserve(base.size() + purpose.size() + suffix.size() + 6 + 2 * kRandomNameBytes);
  path.append(base).append("/vex-").append(purpose).append("-");
  for (unsigned char byte : random) {
    path += kHex[byte >> 4];
    path += kHex[byte & 15];
  }
  path.append(suffix);
  return path;
}

SpoolFile& SpoolFile::operator=(SpoolFile&& other) noexcept {
  if (this != &other) {
    release();
    io_ = other.io_;
    path_ = std::move(other.path_);
    other.path_.clear();
    fd_ = std::exchange(other.fd_, -1);
    budget_ = std::exchange(other.budget_, nullptr);
    spoolReserved_ = std::exchange(other.spoolReserved_, 0);
  }
  return *this;
}

void SpoolFile::closeHandle() {
  if (fd_ >= 0) io_->close(fd_);
  fd_ = -1;
}

Status SpoolFile::reserveSpool(BudgetAllocator* budget, uint64_t bytes) {
  if (budget == nullptr) return {};
  if (budget_ != nullptr && budget_ != budget) return ErrorCode::InvalidArgument;
  VEX_TRY(budget->reserveSpool(bytes));
  budget_ = budget;
  spoolReserved_ += bytes;
  return {};
}

void SpoolFile::closeAndDelete() {
  closeHandle();
  if (!path_.empty()) {
    (void)io_->unlinkAt(AT_FDCWD, path_);  // nothing to do about a failure here
    path_.clear();
  }
  budget_ = nullptr;
  spoolReserved_ = 0;
}

void SpoolFile::release() {
  if (budget_ != nullptr) budget_->releaseSpool(spoolReserved_);
  closeAndDelete();
}

Result<SpoolFile> createSpoolFile(const SystemIo& io, std::string_view purpose) {
  std::string base = VEX_TRY(spoolBaseDirectory(io));
  OpenOptions options = newFileOptions(0600);
  options.read = true;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string path = VEX_TRY(randomSpoolPath(io, base, purpose, ".bin"));
    Result<int> fd = io.open(path, options);
    if (fd.ok()) return SpoolFile(io, std::move(path), *fd);
    if (fd.error() != ErrorCode::PathAlreadyExists) return fd.error();
  }
  return ErrorCode::TemporaryPathExhausted;
}

}  // namespace vex

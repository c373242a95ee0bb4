/*
 * Plans, locates and creates the private scratch files a pack run spools to. planSpoolBytes sizes
 * the spool budget up front. spoolBaseDirectory checks the configured directory, and
 * createSpoolFile then opens an unnamed file there, or falls back to an exclusively created random
 * name that is unlinked at once. SpoolFile owns the resulting descriptor and any budget charge.
 * Dropping it, moving over it or calling release gives the charge back and closes the descriptor.
 */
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
  // Capping entries below 2^52 keeps entries * 4096 below 2^64, so only the other two sums need
  // overflow checks. Example: 1 GiB of input, 10 entries and the default multiplier of 3 give 3
  // GiB + 40960 + 64 MiB.
  if (entries >= kMaxSpoolEntries) return ErrorCode::SpoolBudgetExceeded;
  uint64_t peak;
  if (__builtin_mul_overflow(inputBytes, multiplier, &peak) ||
      __builtin_add_overflow(peak, entries * kBytesPerEntry, &peak) ||
      __builtin_add_overflow(peak, kSpoolSlack, &peak)) {
    return ErrorCode::SpoolBudgetExceeded;
  }
  return peak;
}

std::string_view spoolDirectorySetting() {
  const char* configured = std::getenv("VEX_SPOOL_DIR");
  // The view points either into the environment or at a string literal, so it holds no storage of
  // its own.
  return configured != nullptr ? configured : "/tmp";
}

Result<std::string> spoolBaseDirectory(const SystemIo& io) {
  std::string base(spoolDirectorySetting());
  // Only an absolute path is accepted, so the spool location never depends on the working
  // directory.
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
  // The 6 covers "/vex-" and the "-" after the purpose; the random bytes add two hex digits each.
  path.reserve(base.size() + purpose.size() + suffix.size() + 6 + 2 * kRandomNameBytes);
  path.append(base).append("/vex-").append(purpose).append("-");
  for (unsigned char byte : random) {
    // High nibble first: a byte 0x3c appends "3" and then "c".
    path += kHex[byte >> 4];
    path += kHex[byte & 15];
  }
  path.append(suffix);
  return path;
}

SpoolFile::SpoolFile(const SystemIo& io, int fd) : io_(io), path_("/proc/self/fd/" + std::to_string(fd)), fd_(fd) {}

SpoolFile& SpoolFile::operator=(SpoolFile&& other) noexcept {
  if (this != &other) {
    // This object's own charge and descriptor are given up before the other's are taken. The
    // source is left closed, unbudgeted and uncharged, so its destructor does nothing.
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

Status SpoolFile::reserveSpool(BudgetAllocator* budget, uint64_t bytes) {
  // With no budget this is a successful no-op. Once charged to one budget, a file refuses any
  // other. The charge is only recorded after the budget accepts it, so a refusal leaves
  // spoolReserved_ unchanged.
  if (budget == nullptr) return {};
  if (budget_ != nullptr && budget_ != budget) return ErrorCode::InvalidArgument;
  VEX_TRY(budget->reserveSpool(bytes));
  budget_ = budget;
  spoolReserved_ += bytes;
  return {};
}

void SpoolFile::closeAndDelete() {
  if (fd_ >= 0) io_->close(fd_);
  fd_ = -1;
  path_.clear();
  budget_ = nullptr;
  spoolReserved_ = 0;
}

void SpoolFile::release() {
  // The whole accumulated charge goes back in one call, before the fields are cleared by
  // closeAndDelete.
  if (budget_ != nullptr) budget_->releaseSpool(spoolReserved_);
  closeAndDelete();
}

namespace {

// Where the file system offers no unnamed files: a fresh random name,
// created exclusively and unlinked before anything is written to it.
Result<int> createAndUnlink(const SystemIo& io, std::string_view base, std::string_view purpose) {
  OpenOptions options = newFileOptions(0600);
  options.read = true;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string path = VEX_TRY(randomSpoolPath(io, base, purpose, ".bin"));
    Result<int> fd = io.open(path, options);
    if (!fd.ok()) {
      // Only a name collision moves on to the next random name; any other open failure ends the
      // search.
      if (fd.error() != ErrorCode::PathAlreadyExists) return fd.error();
      continue;
    }
    Status unlinked = io.unlinkAt(AT_FDCWD, path);
    if (!unlinked.ok()) {
      // If the name cannot be removed, the descriptor is closed and the unlink error returned, so
      // no named file is handed out.
      io.close(*fd);
      return unlinked.error();
    }
    return *fd;
  }
  return ErrorCode::TemporaryPathExhausted;
}

// What an open with O_TMPFILE answers where the file system or the kernel
// has no unnamed files.
bool unnamedFilesUnsupported(ErrorCode error) {
  return error == ErrorCode::UnsupportedOperation || error == ErrorCode::IsDir || error == ErrorCode::Unexpected;
}

}  // namespace

Result<SpoolFile> createSpoolFile(const SystemIo& io, std::string_view purpose) {
  std::string base = VEX_TRY(spoolBaseDirectory(io));
  OpenOptions unnamed;
  unnamed.unnamed = true;
  unnamed.mode = 0600;
  // Opening the directory itself with the unnamed option asks for an O_TMPFILE file inside it.
  Result<int> fd = io.open(base, unnamed);
  if (!fd.ok()) {
    // Only the errors listed in unnamedFilesUnsupported fall back to named creation; any other
    // open failure is returned as it is.
    if (!unnamedFilesUnsupported(fd.error())) return fd.error();
    fd = createAndUnlink(io, base, purpose);
    if (!fd.ok()) return fd.error();
  }
  return SpoolFile(io, *fd);
}

}  // namespace vex
